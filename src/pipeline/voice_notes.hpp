// Guests' voice notes as text. A voice note (an audio message, recorded with the hold-to-talk
// button or not) is downloaded and kept in the incoming-media folder as "<nanoseconds>.ogg", its
// length checked (the length the sender's phone declared, and again what the file's size
// implies), and its audio transcribed by the gateway (ai/transcription.hpp). The transcript is
// then the guest's text for the rest of the turn, exactly as if typed; a note that cannot be
// heard (transcription off, failed after its retries, empty, too long) gets one polite text
// asking the guest to type, at most once per guest per kVoiceNoteFallbackInterval.
//
// Runs on the guest's turn (the guest pool), never on the event thread: the journal holds the
// audio record from arrival on, so a note whose turn a crash cut off is transcribed again at the
// next start.
//
// Thread-safe: counters are relaxed atomics, the fallback memory is guarded by its mutex.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "ai/transcription.hpp"
#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/mutex.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/message.hpp"

namespace velmora {

inline constexpr const char* kDefaultVoiceNoteFallbackText =
    "Maaf, pesan suara Anda belum dapat kami dengarkan. Mohon ketik pertanyaan Anda, kami siap membantu.";

// The polite text goes to one guest at most once in this long.
inline constexpr Duration kVoiceNoteFallbackInterval = std::chrono::minutes(10);

// The most bytes a second of a voice note's file may take before its size says it is longer
// than its declared length. WhatsApp records voice notes as Opus in Ogg at about 16 kbit/s; the
// container and a phone's higher bitrate bring a real note to 2-4 KB a second (the two-second
// note of the end-to-end test, made with opusenc at 16 kbit/s, is 2.7 KB a second). 8 KB a
// second (64 kbit/s) is twice the highest of those, so a true note of the allowed length always
// passes, and a note whose declared length understates it (a forwarded file, an edited record)
// is never transcribed past about twice the limit's audio.
inline constexpr uint64_t kVoiceNoteMaxBytesPerSecond = 8192;

struct VoiceNoteSettings {
  bool enabled = true;                                    // VOICE_NOTES_ENABLED
  uint32_t maxSeconds = 120;                              // VOICE_NOTE_MAX_SECONDS
  std::string fallbackText = kDefaultVoiceNoteFallbackText;  // VOICE_NOTE_FALLBACK_TEXT
};

// How a voice note ended (velmora_voice_transcriptions_total{outcome}).
enum class VoiceOutcome { Ok, Failed, Empty, TooLong, Disabled };
inline constexpr size_t kVoiceOutcomes = 5;
const char* voiceOutcomeName(VoiceOutcome outcome);

// A voice note after its turn took it up.
struct HeardVoiceNote {
  VoiceOutcome outcome = VoiceOutcome::Failed;
  std::string text;      // the transcript (Ok only)
  std::string mediaUrl;  // "/storage/wa_media/<file>" of the kept audio; empty when it could not be kept
};

// The figures of the monitoring statistics.
struct VoiceNoteFigures {
  uint64_t transcribed = 0;  // outcome ok
  uint64_t unheard = 0;      // every other outcome
  uint64_t audioSeconds = 0;
};

class VoiceNotes {
 public:
  // transcriber: null means transcription is off whatever the settings say. mediaDir: the
  // incoming-media folder (WA_MEDIA_DIR).
  VoiceNotes(Logger& log, Clock& clock, Lifecycle& lifecycle, wa::Client& client, Transcriber* transcriber,
             VoiceNoteSettings settings, std::string mediaDir);

  // Downloads and keeps the note of `evt` (AudioMessage set), checks its length and transcribes
  // it; counts the outcome and prints the "[VN]" line.
  HeardVoiceNote hear(const wa::MessageEvent& evt, const std::string& nomorWA);
  // Downloads and keeps the audio only (staff's notes, late deliveries): its media URL, or empty.
  std::string keep(const wa::MessageEvent& evt);

  // Whether the polite text may go to the guest now (none sent within the interval).
  bool fallbackDue(const std::string& nomorWA) const;
  // Remembers that it went out now.
  void fallbackSent(const std::string& nomorWA);
  const std::string& fallbackText() const { return settings_.fallbackText; }

  // velmora_voice_transcriptions_total{outcome}, velmora_voice_audio_seconds_total.
  void writeMetrics(MetricsText& out) const;
  VoiceNoteFigures figures() const;

 private:
  // The note's bytes, written into the media folder; the media URL through `url`.
  Result<std::string> download(const wa::MessageEvent& evt, std::string& url);
  HeardVoiceNote finish(HeardVoiceNote heard, const std::string& nomorWA, uint32_t seconds, const std::string& why);

  Logger& log_;
  Clock& clock_;
  Lifecycle& lifecycle_;
  wa::Client& client_;
  Transcriber* const transcriber_;
  const VoiceNoteSettings settings_;
  const std::string mediaDir_;
  CounterSet<VoiceOutcome, kVoiceOutcomes> outcomes_;
  Counter audioSeconds_;

  mutable Mutex mu_;
  // When each guest last got the polite text; kept in memory (a restart may send it once more),
  // pruned of entries past the interval when it grows.
  std::unordered_map<std::string, TimePoint> lastFallback_ GUARDED_BY(mu_);
};

}  // namespace velmora
