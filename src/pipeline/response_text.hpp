// Filling the placeholders of rule and template reply texts for one guest: "{namaPanggil}",
// "{rawNama}", "{booking_url}" and "{reservasi_phone}". The booking link and department
// contacts come from the panel configuration through hooks wired by main.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

class PromptBuilder;

// What is known about the guest a reply is written for.
struct GuestContext {
  std::string profileName;  // the stored guest name; empty when unknown or without a profile
  std::string displayName;  // the WhatsApp display name of the inbound message; empty when none
  int64_t visits = 0;       // the stored visit count
};

// Sources of the configuration-dependent placeholder values. An unset hook yields empty text.
struct ReplyPlaceholders {
  std::function<std::string()> bookingUrl;                   // the booking link of a one-night stay
  std::function<std::string(const std::string&)> contact;    // the contact of a department, or empty
};

// The placeholder sources bound to the published configuration and the clock (getContact and
// generateBookingURL of the prompt builder). The builder must outlive the result.
ReplyPlaceholders replyPlaceholdersFrom(const PromptBuilder& prompt);

// The name used to address the guest: the stored name, else the display name, else "Kak".
std::string rawNamaFor(const GuestContext& guest);

// "Bapak/Ibu <rawNama>", or just "Bapak/Ibu" when rawNama is blank.
std::string namaPanggilFor(const std::string& rawNama);

// Replaces every "{namaPanggil}", then "{rawNama}", then "{booking_url}", then
// "{reservasi_phone}" in rawText (formatResponseText). Thread-safe when the hooks are.
std::string formatResponseText(std::string_view rawText, const GuestContext& guest,
                               const ReplyPlaceholders& placeholders);

}  // namespace velmora
