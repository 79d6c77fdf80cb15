// Recognises a filled-in reservation form in a guest's free-text message ("Nama: Budi",
// "*Tanggal:* 12 Mei", "Jam: 19:00" ...) and extracts its fields under fixed keys, whatever
// the label wording, decoration or language. Used to confirm restaurant reservations, to learn
// the guest's name and to fill the payment-confirmation notice for the panel.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora {

struct FormReservasi {
  // Recognised fields under "promo", "nama", "waktu", "tanggal", "phone", "tamu", "harga";
  // any other labelled line under its own cleaned, lower-cased label.
  std::map<std::string, std::string> fields;
  bool isForm = false;  // a header line and one recognised field, or two recognised fields

  // The value under key, or empty.
  std::string get(const std::string& key) const;
};

// Pure and total: no state, no I/O, any byte sequence is accepted. `teks` is the message as
// received (not lower-cased). The fields are returned also when the message is no form.
FormReservasi ekstrakDataFormReservasi(std::string_view teks);

}  // namespace velmora
