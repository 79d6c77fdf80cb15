/*
 * Fills the placeholders of a reply text for one guest. formatResponseText picks the guest's name
 * once, derives the polite form from it, and replaces the placeholders one after another in its
 * own copy of the text.
 */
#include "pipeline/response_text.hpp"

#include "ai/prompt.hpp"
#include "pipeline/text_match.hpp"

namespace velmora {

namespace {

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  // `from` must not be empty, since an empty search text matches everywhere and the loop would not
  // end. Stepping past the inserted value keeps a value that contains `from` from being replaced
  // again.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

ReplyPlaceholders replyPlaceholdersFrom(const PromptBuilder& prompt) {
  return ReplyPlaceholders{
      [&prompt] { return prompt.generateBookingURL(); },
      [&prompt](const std::string& dept) { return prompt.getContact(dept); },
  };
}

std::string rawNamaFor(const GuestContext& guest) {
  if (!guest.profileName.empty()) return guest.profileName;
  if (!guest.displayName.empty()) return guest.displayName;
  return "Kak";
}

std::string namaPanggilFor(const std::string& rawNama) {
  // rawNamaFor tests only for empty, so a name of spaces gets this far and is dropped here.
  if (trimSpace(rawNama).empty()) return "Bapak/Ibu";
  return "Bapak/Ibu " + rawNama;
}

std::string formatResponseText(std::string_view rawText, const GuestContext& guest,
                               const ReplyPlaceholders& placeholders) {
  const std::string rawNama = rawNamaFor(guest);
  std::string text(rawText);
  replaceAll(text, "{namaPanggil}", namaPanggilFor(rawNama));
  replaceAll(text, "{rawNama}", rawNama);
  // The configuration lookups run only when their placeholder is present.
  if (text.find("{booking_url}") != std::string::npos)
    replaceAll(text, "{booking_url}", placeholders.bookingUrl ? placeholders.bookingUrl() : std::string());
  if (text.find("{reservasi_phone}") != std::string::npos)
    replaceAll(text, "{reservasi_phone}", placeholders.contact ? placeholders.contact("reservasi") : std::string());
  return text;
}

}  // namespace velmora
