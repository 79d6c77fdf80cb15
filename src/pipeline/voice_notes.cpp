/*
 * Takes a guest's voice note from download to transcript and records how it ended. hear downloads
 * and saves the audio, applies the on/off switch and the length limits, then transcribes; each of
 * its exits goes through finish, which counts and logs the outcome. keep shares the download step
 * but touches no counter. The fallback pair is separate: the caller asks fallbackDue before
 * sending the polite text and reports with fallbackSent afterwards. figures and writeMetrics read
 * the same counters.
 */
#include "pipeline/voice_notes.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "whatsapp/reply.hpp"

namespace velmora {

namespace {

constexpr const char* kMediaUrlPrefix = "/storage/wa_media/";

// File names of kept notes: the clock's nanoseconds, made strictly increasing within the
// process so two notes taken up in the same instant (a fake clock, two guests at once) never
// share a file.
int64_t nextFileNanos(TimePoint now) {
  static std::atomic<int64_t> last{0};
  const int64_t wanted = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // With last at 1000 and the clock also at 1000, the first caller gets 1001 and the next 1002;
    // a clock set back still yields rising names. When another thread wins the exchange, prev is
    // reloaded and next worked out again.
    next = std::max(wanted, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

}  // namespace

// The names are the values of the metric's outcome label, so renaming one starts a new time
// series. The final return covers a value outside the enum.
const char* voiceOutcomeName(VoiceOutcome outcome) {
  switch (outcome) {
    case VoiceOutcome::Ok: return "ok";
    case VoiceOutcome::Failed: return "failed";
    case VoiceOutcome::Empty: return "empty";
    case VoiceOutcome::TooLong: return "too_long";
    case VoiceOutcome::Disabled: return "disabled";
  }
  return "failed";
}

VoiceNotes::VoiceNotes(Logger& log, Clock& clock, Lifecycle& lifecycle, wa::Client& client, Transcriber* transcriber,
                       VoiceNoteSettings settings, std::string mediaDir)
    : log_(log),
      clock_(clock),
      lifecycle_(lifecycle),
      client_(client),
      transcriber_(transcriber),
      settings_(std::move(settings)),
      mediaDir_(std::move(mediaDir)) {}

// Needs AudioMessage to be set; keep checks this itself, hear relies on its caller. Only a failed
// download is an error: if just the write fails, a warning is logged, url stays as it was and the
// bytes are still returned, so the note can be transcribed without a saved copy.
Result<std::string> VoiceNotes::download(const wa::MessageEvent& evt, std::string& url) {
  const wa::AudioContent& audio = *evt.Message.AudioMessage;
  auto bytes = client_.downloadMedia(audio.Media);
  if (!bytes) return bytes;
  const std::string name = fmt::format("{}.ogg", nextFileNanos(clock_.now()));
  if (auto written = wa::writeMediaFile(mediaDir_, name, *bytes))
    url = kMediaUrlPrefix + std::filesystem::path(*written).filename().string();
  else
    log_.line("[WARN] Pesan suara dari {} tidak tersimpan: {}", wa::personNumber(evt.Info), written.error().message);
  return bytes;
}

std::string VoiceNotes::keep(const wa::MessageEvent& evt) {
  std::string url;
  if (!evt.Message.AudioMessage) return url;
  if (auto bytes = download(evt, url); !bytes)
    log_.line("[WARN] Media audio dari {} tidak diunduh: {}", wa::personNumber(evt.Info), bytes.error().message);
  return url;
}

HeardVoiceNote VoiceNotes::finish(HeardVoiceNote heard, const std::string& nomorWA, uint32_t seconds,
                                  const std::string& why) {
  outcomes_.add(heard.outcome);
  // Seconds count only where the transcriber returned a result, even an empty one. A failed
  // attempt adds nothing, and the length added is the declared one.
  if (heard.outcome == VoiceOutcome::Ok || heard.outcome == VoiceOutcome::Empty) audioSeconds_.add(seconds);
  if (heard.outcome == VoiceOutcome::Ok)
    log_.line("[VN] Pesan suara dari {} ({} detik) | Isi: {}", nomorWA, seconds, heard.text);
  else
    log_.line("[VN] Pesan suara dari {} ({} detik) tidak ditranskripsi: {}", nomorWA, seconds, why);
  return heard;
}

HeardVoiceNote VoiceNotes::hear(const wa::MessageEvent& evt, const std::string& nomorWA) {
  const wa::AudioContent& audio = *evt.Message.AudioMessage;
  HeardVoiceNote heard;
  // Kept whatever follows: the note stays in the guest's history for staff to listen to.
  auto bytes = download(evt, heard.mediaUrl);
  if (!bytes) {
    heard.outcome = VoiceOutcome::Failed;
    return finish(std::move(heard), nomorWA, audio.Seconds, "gagal diunduh: " + bytes.error().message);
  }
  // Tested before the length, so with transcription off an overlong note counts as disabled, not
  // as too long.
  if (!settings_.enabled || !transcriber_) {
    heard.outcome = VoiceOutcome::Disabled;
    return finish(std::move(heard), nomorWA, audio.Seconds, "transkripsi dimatikan");
  }
  // With the default 120 seconds the bound is 983040 bytes. A note declared as 120 seconds and of
  // exactly that size still passes; 121 seconds or one more byte is too long.
  const uint64_t sizeBound = uint64_t{settings_.maxSeconds} * kVoiceNoteMaxBytesPerSecond;
  if (audio.Seconds > settings_.maxSeconds || bytes->size() > sizeBound) {
    heard.outcome = VoiceOutcome::TooLong;
    return finish(std::move(heard), nomorWA, audio.Seconds,
                  fmt::format("terlalu panjang ({} detik, {} byte; batas {} detik)", audio.Seconds, bytes->size(),
                              settings_.maxSeconds));
  }
  const std::string fileName =
      heard.mediaUrl.empty() ? std::string("pesan-suara.ogg") : std::filesystem::path(heard.mediaUrl).filename().string();
  TranscriptionResult r = transcriber_->transcribe(lifecycle_.appToken(), *bytes, fileName, audio.Media.Mimetype);
  if (!r.text) {
    heard.outcome = VoiceOutcome::Failed;
    return finish(std::move(heard), nomorWA, audio.Seconds, "gagal: " + r.text.error().message);
  }
  // The call succeeded but found no words. It is kept apart from Failed so that its seconds are
  // counted.
  if (r.text->empty()) {
    heard.outcome = VoiceOutcome::Empty;
    return finish(std::move(heard), nomorWA, audio.Seconds, "transkrip kosong");
  }
  heard.outcome = VoiceOutcome::Ok;
  heard.text = std::move(*r.text);
  return finish(std::move(heard), nomorWA, audio.Seconds, "");
}

bool VoiceNotes::fallbackDue(const std::string& nomorWA) const {
  MutexLock lock(mu_);
  auto it = lastFallback_.find(nomorWA);
  // A guest without an entry is due at once, and one whose last text is exactly ten minutes old is
  // due again. Asking changes nothing: the interval starts only with fallbackSent, so a caller
  // that skips it leaves the guest due.
  return it == lastFallback_.end() || clock_.now() - it->second >= kVoiceNoteFallbackInterval;
}

void VoiceNotes::fallbackSent(const std::string& nomorWA) {
  const TimePoint now = clock_.now();
  MutexLock lock(mu_);
  // Dropping expired entries changes no answer, since fallbackDue says yes for them either way.
  // Entries within the interval stay, so the map can grow beyond 4096.
  if (lastFallback_.size() >= 4096)
    std::erase_if(lastFallback_, [&](const auto& e) { return now - e.second >= kVoiceNoteFallbackInterval; });
  lastFallback_[nomorWA] = now;
}

VoiceNoteFigures VoiceNotes::figures() const {
  VoiceNoteFigures f;
  f.transcribed = outcomes_.value(VoiceOutcome::Ok);
  // A new outcome must be added to this list, to the one in writeMetrics, to voiceOutcomeName and
  // to kVoiceOutcomes, or it goes missing from the totals.
  for (auto o : {VoiceOutcome::Failed, VoiceOutcome::Empty, VoiceOutcome::TooLong, VoiceOutcome::Disabled})
    f.unheard += outcomes_.value(o);
  f.audioSeconds = audioSeconds_.value();
  return f;
}

void VoiceNotes::writeMetrics(MetricsText& out) const {
  out.family("velmora_voice_transcriptions_total", "counter",
             "Guests' voice notes taken up, by how their transcription ended (ok, failed, empty, too_long, disabled).");
  // Outcomes still at zero are written too, so each series exists from the first scrape.
  for (auto o : {VoiceOutcome::Ok, VoiceOutcome::Failed, VoiceOutcome::Empty, VoiceOutcome::TooLong,
                 VoiceOutcome::Disabled})
    out.sample("velmora_voice_transcriptions_total", {{"outcome", voiceOutcomeName(o)}}, outcomes_.value(o));
  out.family("velmora_voice_audio_seconds_total", "counter",
             "Seconds of guests' voice notes the gateway transcribed (their declared lengths).");
  out.sample("velmora_voice_audio_seconds_total", audioSeconds_.value());
}

}  // namespace velmora
