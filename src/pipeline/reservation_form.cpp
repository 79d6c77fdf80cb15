#include "pipeline/reservation_form.hpp"

#include <array>

#include "pipeline/text_match.hpp"

namespace velmora {

namespace {

// A line containing one of these (lower-cased) is the form's heading, not a field.
constexpr std::array<std::string_view, 4> kHeaderPhrases = {
    "reservasi restaurant", "reservasi restoran", "form reservasi", "isi data reservasi"};

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::string_view trimSet(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The key of a cleaned, lower-cased label; `recognised` tells whether it is one of the fixed
// categories (which count towards the form decision). Categories are tested in order, so
// "nama tamu" is a name and "paket promo" a promo.
std::string keyForLabel(const std::string& label, bool& recognised) {
  recognised = true;
  if (containsAny(label, {"promo", "voucher", "deals", "diskon", "event", "paket"})) return "promo";
  if (containsAny(label, {"nama", "name", "pemesan", "atas nama"})) return "nama";
  if (containsAny(label, {"waktu", "jam", "pukul", "time", "hour"})) return "waktu";
  if (containsAny(label, {"tanggal", "tgl", "date", "hari"})) return "tanggal";
  if (containsAny(label, {"whatsapp", "phone", "kontak", "telepon", "telp", "no hp", "nomor hp", "nomor wa", "no wa"}) ||
      label == "wa" || label == "no" || label == "nomor" || label.starts_with("wa ") || label.starts_with("no. ") ||
      label.starts_with("nomor "))
    return "phone";
  if (containsAny(label, {"tamu", "pax", "orang", "guest", "jumlah"})) return "tamu";
  if (containsAny(label, {"harga", "price", "biaya", "total", "bayar", "nominal"})) return "harga";
  recognised = false;
  return label;
}

}  // namespace

std::string FormReservasi::get(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

FormReservasi ekstrakDataFormReservasi(std::string_view teks) {
  FormReservasi out;
  int matchCount = 0;
  bool hasHeader = false;

  size_t pos = 0;
  while (pos <= teks.size()) {
    size_t nl = teks.find('\n', pos);
    if (nl == std::string_view::npos) nl = teks.size();
    const std::string_view line = trimSpace(teks.substr(pos, nl - pos));
    pos = nl + 1;

    const std::string lower = lowerText(line);
    bool isHeader = false;
    for (std::string_view phrase : kHeaderPhrases)
      if (lower.find(phrase) != std::string::npos) isHeader = true;
    if (isHeader) {
      hasHeader = true;
      continue;
    }

    // The first ":" separates label and value, so "Jam: 19:30" keeps its time whole; "=" is
    // the separator only on lines without any ":".
    size_t sep = line.find(':');
    if (sep == std::string_view::npos) sep = line.find('=');
    if (sep == std::string_view::npos || sep == 0) continue;

    const std::string label = lowerText(trimSet(line.substr(0, sep), "*_ -#"));
    const std::string_view value = trimSet(line.substr(sep + 1), "*_ \t\r");
    bool recognised = false;
    out.fields[keyForLabel(label, recognised)] = std::string(value);
    if (recognised) ++matchCount;
  }

  out.isForm = (hasHeader && matchCount >= 1) || matchCount >= 2;
  return out;
}

}  // namespace velmora
