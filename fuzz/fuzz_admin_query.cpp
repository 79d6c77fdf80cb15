// The admin router's path matching and the list paging read from the query string, on
// arbitrary paths and parameters: the router picks a route or none without reading past the
// path, and the paging never yields an offset that overflows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "admin/admin_api.hpp"
#include "admin/hotel_model.hpp"

namespace {

// The admin API's router with every route the process adds; never started.
const velmora::admin::AdminServer& router() {
  static velmora::RealClock clock;
  static velmora::CaptureSink sink;
  static velmora::Logger log(sink, clock);
  static velmora::Lifecycle lifecycle(clock);
  static const velmora::Config config;
  static velmora::admin::AdminApi api(config, lifecycle, log, clock, nullptr, {});
  return api.server();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::admin;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)router().match(in);
  // "<path>?<query>" as a client would send it: the query goes through the library's parser.
  size_t q = in.find('?');
  httplib::Request req;
  req.path = std::string(in.substr(0, q));
  if (q != std::string_view::npos) httplib::detail::parse_query_text(std::string(in.substr(q + 1)), req.params);
  (void)router().match(req.path);
  Paging p = readPaging(req);
  if (p.page < 1 || p.perPage < 1 || p.perPage > 100) std::abort();
  volatile int64_t offset = p.offset();
  (void)offset;
  (void)queryValue(req, "search");
  return 0;
}
