// The system prompt of the answer flow and the small lookups over the panel's AI configuration
// that other units use to fill placeholders: department contacts and the booking link. Also
// the texts that send a guest to a department when the model is unsure.
//
// The free functions are pure (configuration and time passed in). PromptBuilder binds them to
// the published configuration and the clock; it is thread-safe and reads one consistent
// configuration snapshot per call.
#pragma once

#include <string>
#include <string_view>

#include "core/ai_config.hpp"
#include "core/clock.hpp"

namespace velmora {

// Persona used when the panel's system prompt is empty.
inline constexpr const char* kDefaultPersona = "Kamu adalah resepsionis virtual Le Velmora Hotel & Convention Tarunga.";

// The values of one prompt besides the configuration, in the order the answer flow passes them.
struct PromptInputs {
  std::string namaTamu;       // guest name as addressed ("Bapak/Ibu Rina")
  std::string konteksTamu;    // personalisation hint, possibly empty
  std::string labelSumber;    // source label of the official data, possibly empty
  std::string dataResmi;      // the knowledge search result, possibly empty
  std::string labelCadangan;  // backup data label
  std::string dataCadangan;   // backup data
  std::string instruksiKhusus;  // extra instructions for this message, possibly empty
};

// "Selamat Pagi" (05-10), "Selamat Siang" (11-14), "Selamat Sore" (15-17) or "Selamat Malam"
// by the hour in WIB (UTC+7), whatever the host's zone.
std::string sapaanWaktuWIB(TimePoint now);

// The full system prompt for `now`; values are inserted as they are.
std::string buildSystemPrompt(const DynamicAiConfig& config, TimePoint now, const PromptInputs& in);

// Guest-facing text that sends the guest to a department: "resto", "sales", "reservasi", "fo"
// (compared exactly); any other key gives the general text. namaPanggil replaces the name
// placeholder unchanged, also when empty.
std::string pesanHubungiDepartemen(std::string_view departemen, std::string_view namaPanggil);

// The configured contact of a department (names compared ignoring letter case); a text value
// unchanged, other JSON values in their default text form (numbers from one million upward in
// exponent notation); empty when none is configured.
std::string getContact(const DynamicAiConfig& config, std::string_view dept);

// The booking link for one night from today (dates in the host's local zone), without URL
// escaping.
std::string generateBookingURL(const DynamicAiConfig& config, TimePoint now);

// The lookups bound to CurrentAiConfig and the clock, for the answer flow and for other units
// that receive them as callables (for instance std::function<std::string(const std::string&)>
// for getContact).
class PromptBuilder {
 public:
  PromptBuilder(const AiConfigStore& config, const Clock& clock) : config_(config), clock_(clock) {}

  std::string buildSystemPrompt(const PromptInputs& in) const;
  std::string getContact(std::string_view dept) const;
  std::string generateBookingURL() const;

 private:
  const AiConfigStore& config_;
  const Clock& clock_;
};

}  // namespace velmora
