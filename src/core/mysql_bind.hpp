// Statement arguments as Connector/C parameter buffers, for the pool and for tools that talk
// to the server directly (the benchmarks' SQL floor). Needs <mysql.h>.
#pragma once

#include <mysql.h>

#include <cstring>
#include <vector>

#include "core/database.hpp"

namespace velmora {

// Parameter buffers of a prepared statement that point into the arguments; both must outlive
// the execution.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;

  explicit BoundParams(const SqlParams& params) : binds(params.size()), lengths(params.size()) {
    if (!binds.empty()) std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const auto& v = params[i].v;
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(n);
      } else if (auto* d = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else {
        const std::string& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
      }
    }
  }
  BoundParams(const BoundParams&) = delete;
  BoundParams& operator=(const BoundParams&) = delete;

  // Hands the buffers to the statement; false when Connector/C refuses them.
  bool bindTo(MYSQL_STMT* stmt) { return binds.empty() || mysql_stmt_bind_param(stmt, binds.data()) == 0; }
};

}  // namespace velmora
