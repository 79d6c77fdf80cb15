// Marker media look-up (folders, normalised listing, HTTP with the address guard) and reply
// sending through the recording client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "whatsapp/reply.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::wa {
namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeClock;
using velmora::testing::FakeHttpServer;
using wa::testing::FakeClient;
using wa::testing::makeTextEvent;

// A private folder tree per test: wa_media (main), fallback1, fallback2, and files outside them.
class MediaFixture : public ::testing::Test {
 protected:
  // Runs before each test. fetcher_ was built from settings_ when the fixture was constructed, so
  // the folders and panel address filled in here only count if the fetcher sees later changes to
  // that same object. The tests rely on this.
  void SetUp() override {
    std::random_device rd;
    // The random part of the name keeps trees of tests that run side by side, or were left over
    // from an aborted run, from mixing.
    root_ = fs::temp_directory_path() / ("velmora_wa_media_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "wa_media");
    fs::create_directories(root_ / "fallback1");
    fs::create_directories(root_ / "fallback2");
    settings_.MediaDir = (root_ / "wa_media").string();
    settings_.MediaFallbackDirs = {(root_ / "fallback1").string(), (root_ / "fallback2").string()};
    // The explicit length takes the first eight bytes of the literal: four escapes, a space and
    // "jpe". The fetch test compares the downloaded size with this number.
    panel_.server().Get("/storage/promo/a.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\xFF\xD8\xFF\xE0 jpeg", 8), "image/jpeg");
    });
    // A body sent with its length announced: 2048 bytes, twice the cap of 1024 that the size test
    // sets.
    panel_.server().Get("/storage/big.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 'x'), "application/octet-stream");
    });
    panel_.server().Get("/storage/big-stream", [](const httplib::Request&, httplib::Response& res) {
      // No announced length: the size is only known while reading.
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        const std::string part(512, 'x');
        // Four parts of 512 bytes make 2048. The first two reach exactly 1024, so a cap of that
        // size is only exceeded by the third part, in the middle of the read.
        for (int i = 0; i < 4; ++i) sink.write(part.data(), part.size());
        // Ends the chunked body; without it the server would call the provider again for more
        // data.
        sink.done();
        return true;
      });
    });
    // The target is a file the panel does serve, so a client that followed the redirect would
    // succeed. That makes the 302 error in the fetch test proof that it was not followed.
    panel_.server().Get("/storage/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/storage/promo/a.jpg"); });
    panel_.start();
    settings_.PanelBaseURL = panel_.baseUrl();
  }
  void TearDown() override {
    http_.closeIdleConnections();  // kept-alive connections would hold the server's stop
    panel_.stop();
    // The overload with an error code does not throw, so a folder that can't be removed does not
    // fail the test during clean-up.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes a file below root_, creating its folders and replacing earlier content. Binary mode
  // keeps the byte count exact, which the size tests need, and the temporary stream closes the
  // file before put returns, so a look-up right after it sees all the data.
  void put(const fs::path& relative, const std::string& data) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << data;
  }

  fs::path root_;
  WhatsAppSettings settings_;
  FakeHttpServer panel_;
  HttpClient http_{std::chrono::seconds(5)};
  // Must stay below settings_ and http_: members are constructed in order of declaration and
  // destroyed in reverse, so both exist before the fetcher and outlive it.
  MediaFetcher fetcher_{settings_, http_};
};

TEST_F(MediaFixture, SearchesTheFoldersInOrderAndSkipsEmptyFiles) {
  // The main folder has no kamar.jpg and the two fallbacks differ in content, so the data returned
  // tells which folder was read first.
  put("fallback1/kamar.jpg", "from fallback1");
  put("fallback2/kamar.jpg", "from fallback2");
  // The empty file comes first in the search order but has nothing to send, so the search must go
  // on past the main folder and fallback1 to the copy in fallback2.
  put("wa_media/kosong.pdf", "");
  put("fallback2/kosong.pdf", "isi");
  fs::create_directories(root_ / "wa_media" / "folder.pdf");

  // The reserved .invalid domain never resolves, so success can only come from the folders. The
  // look-up uses the last path element without the query: "kamar.jpg".
  auto a = fetcher_.ambilDataMedia("https://panel.invalid/storage/kamar.jpg?v=2");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->data, "from fallback1");
  EXPECT_EQ(a->fileName, "kamar.jpg");

  auto b = fetcher_.ambilDataMedia("kosong.pdf");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->data, "isi");

  auto c = fetcher_.ambilDataMedia("folder.pdf");  // a folder is not a file
  ASSERT_FALSE(c);
  // A name found in no folder is next tried as a URL. It has no scheme, which is why the message
  // quotes an empty one.
  EXPECT_EQ(c.error().message, "Get \"folder.pdf\": unsupported protocol scheme \"\"");
}

TEST_F(MediaFixture, FindsStoredNamesThroughTheNormalisedListing) {
  put("wa_media/menu_resto.pdf", "%PDF-menu");
  put("wa_media/Promo’Spesial.jpg", "promo");
  // This name contains the wanted one, so the test also shows that the full match, menu_resto.pdf,
  // is preferred to it.
  put("wa_media/zz_menu_resto.pdf", "later");

  // Differs from the stored name in case and in having a space for the underscore; the normalised
  // comparison treats both as equal.
  auto menu = fetcher_.ambilDataMedia("Menu Resto.PDF");
  ASSERT_TRUE(menu) << menu.error().message;
  EXPECT_EQ(menu->data, "%PDF-menu");
  EXPECT_EQ(menu->fileName, "menu_resto.pdf");  // the stored entry's real name

  // %27 decodes to a straight apostrophe while the stored name has a typographic one, and the case
  // differs too. The result carries the name as stored, not as asked for.
  auto promo = fetcher_.ambilDataMedia("https://x.invalid/promo%27spesial.JPG");
  ASSERT_TRUE(promo) << promo.error().message;
  EXPECT_EQ(promo->fileName, "Promo’Spesial.jpg");
}

// Guests' uploads share the media folder with the panel's files; no marker sends one, by its
// name, a loosely written form of it, or the panel address it is served under.
TEST_F(MediaFixture, GuestsUploadsAreNeverSentByAMarker) {
  put("wa_media/1766000000000000000_paspor.pdf", "%PDF paspor");
  put("wa_media/1766000000000000001.jpg", "foto tamu");
  put("wa_media/2026_brosur.pdf", "%PDF brosur");  // a panel file whose name starts with a year
  // The forms cover the exact name, the normalised listing (space, capitals, an encoded
  // underscore) and a URL whose last element is the name. The URLs must fail both in the folders
  // and as a download, since their loopback address is not the panel's.
  for (const char* address :
       {"1766000000000000000_paspor.pdf", "1766000000000000000 paspor.pdf", "1766000000000000000_PASPOR.PDF",
        "1766000000000000001.jpg", "http://127.0.0.1:9/storage/wa_media/1766000000000000001.jpg",
        "http://127.0.0.1:9/storage/wa_media/1766000000000000000%5Fpaspor.pdf"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(fetcher_.ambilDataMedia(address));
  }
  // Found through the normalised listing: four leading digits are too few to make a name count as
  // a guest's upload.
  auto brosur = fetcher_.ambilDataMedia("2026 brosur.pdf");
  ASSERT_TRUE(brosur) << brosur.error().message;
  EXPECT_EQ(brosur->data, "%PDF brosur");

  // The rule the cases pin down: a long run of digits at the very start, followed directly by "_"
  // or ".". Sixteen digits are enough and fifteen are not; a run with nothing after it, with "-"
  // after it, or later in the name does not count.
  struct Case {
    const char* name;
    bool incoming;
  } cases[] = {{"1766000000000000000.jpg", true},  {"1766000000000000000_a.pdf", true},
               {"1766000000000000.ogg", true},     {"176600000000000.ogg", false},
               {"1766000000000000000", false},     {"1766000000000000000-x.pdf", false},
               {"brosur_1766000000000000000.pdf", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(wa::isIncomingMediaName(c.name), c.incoming) << c.name;
}

TEST_F(MediaFixture, ParentFolderStepsNeverLeaveTheMediaFolders) {
  // This is the file that "../secret.txt" would reach from wa_media. Its content differs from the
  // inner one, so the data shows which of the two was read.
  put("secret.txt", "outside");
  put("wa_media/secret.txt", "inside");
  // Percent escapes are decoded and both kinds of slash separate elements, after which only the
  // last element is looked up. Each spelling therefore comes down to "secret.txt" in the media
  // folders.
  for (const char* address : {"../secret.txt", "..%2Fsecret.txt", "..%2F..%2F..%2Fsecret.txt", "..\\secret.txt",
                              "%2e%2e%5csecret.txt"}) {
    SCOPED_TRACE(address);
    auto r = fetcher_.ambilDataMedia(address);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->data, "inside");
    EXPECT_EQ(r->fileName, "secret.txt");
  }
  // With the inner copy gone, only the outer file is left. A failure now shows that it was out of
  // reach before, and not merely second choice.
  fs::remove(root_ / "wa_media" / "secret.txt");
  EXPECT_FALSE(fetcher_.ambilDataMedia("..%2Fsecret.txt"));
  EXPECT_FALSE(fetcher_.ambilDataMedia(".."));
}

TEST_F(MediaFixture, FetchesPanelUrlsAndReportsHttpFailures) {
  // No media folder holds a.jpg in this test, so the look-up goes on to the panel over HTTP.
  auto ok = fetcher_.ambilDataMedia(panel_.baseUrl() + "/storage/promo/a.jpg");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->fileName, "a.jpg");
  EXPECT_EQ(ok->data.size(), 8u);

  auto missing = fetcher_.ambilDataMedia(panel_.baseUrl() + "/storage/promo/none.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "status code 404");

  // The panel is trusted for its own files, not as a springboard: redirects are not followed.
  auto moved = fetcher_.ambilDataMedia(panel_.baseUrl() + "/storage/moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "status code 302");

  // Outside its /storage/ files the panel gets no trust: the address guard refuses its loopback
  // address like any other (its configuration endpoints are not media).
  auto config = fetcher_.ambilDataMedia(panel_.baseUrl() + "/api/ai-config/hotel-identity");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("alamat tujuan tidak diizinkan"), std::string::npos) << config.error().message;

  auto scheme = fetcher_.ambilDataMedia("file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST_F(MediaFixture, LargerThanTheCapIsAnErrorNotACut) {
  // Set after the fetcher was built, and still expected to apply to the next look-up.
  settings_.MediaMaxBytes = 1024;
  // The first path announces its 2048 bytes up front, the second only shows its size while being
  // read. Both must end in the same error instead of a file cut at 1024 bytes.
  for (const char* path : {"/storage/big.bin", "/storage/big-stream"}) {
    auto big = fetcher_.ambilDataMedia(panel_.baseUrl() + path);
    ASSERT_FALSE(big) << path;
    EXPECT_NE(big.error().message.find("melebihi batas 1024 byte"), std::string::npos) << big.error().message;
  }

  // The cap holds for files in the folders as well and is inclusive: 1025 bytes are refused, 1024
  // are accepted.
  put("wa_media/besar.pdf", std::string(1025, 'x'));
  EXPECT_FALSE(fetcher_.ambilDataMedia("besar.pdf"));
  put("wa_media/pas.pdf", std::string(1024, 'x'));
  EXPECT_TRUE(fetcher_.ambilDataMedia("pas.pdf"));
}

TEST_F(MediaFixture, HostsOtherThanThePanelGoThroughTheAddressGuard) {
  // Same machine, different host name and port: not the panel, so the loopback address is
  // refused before any connection is made.
  FakeHttpServer other;
  other.server().Get("/x.jpg", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "image/jpeg"); });
  other.start();
  auto refused = fetcher_.ambilDataMedia("http://localhost:" + std::to_string(other.port()) + "/x.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<int>(HttpFailure::Refused)) << refused.error().message;
  // The server's own record is the proof: the refusal came before a request reached it, not from
  // its answer.
  EXPECT_TRUE(other.requests().empty());

  // The panel's host on another port is not the panel either.
  auto otherPort = fetcher_.ambilDataMedia("http://127.0.0.1:" + std::to_string(other.port()) + "/x.jpg");
  ASSERT_FALSE(otherPort);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(MediaFixture, WritesIncomingMediaByLastNameElementOnly) {
  auto path = writeMediaFile(settings_.MediaDir, "../../evil.jpg", "data");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::path(*path), fs::path(settings_.MediaDir) / "evil.jpg");
  // The mode must be exactly 0644. The mask perms::all also covers the set-id and sticky bits, so
  // one of those being set would fail the comparison too.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Here the last element is itself a step to the parent folder, so no usable file name remains.
  EXPECT_FALSE(writeMediaFile(settings_.MediaDir, "..", "data"));
}

// Hostile names for incoming media, written and read: each is refused or reduced to a plain
// name inside the media folder. Afterwards no file exists anywhere in the tree but the ones the
// test put there and the ones written into wa_media.
TEST_F(MediaFixture, HostileMediaNamesStayInsideTheFolder) {
  put("outside.txt", "outside");
  // A write that followed this link would change outside.txt, whose content is compared after the
  // loop.
  fs::create_symlink(root_ / "outside.txt", root_ / "wa_media" / "link.jpg");
  // Following this link for writing would create planted.txt. An existence check alone says
  // nothing is there, since it looks at the missing target, so the link itself has to be noticed.
  fs::create_symlink(root_ / "planted.txt", root_ / "wa_media" / "dangling.jpg");  // target does not exist
  const std::string longName = std::string(300, 'a') + ".jpg";
  const std::string maxName = std::string(251, 'b') + ".jpg";  // 255 bytes, the longest a folder entry takes
  struct Case {
    std::string name;
    // Points to a literal or into maxName, which is declared before the cases and so outlives
    // them.
    const char* written;  // the file's name inside wa_media; null: refused
  };
  // Order matters: the first case creates evil1.jpg, which the last case then finds in its way.
  // The names with a zero byte are built with an explicit length (8 and 21), as a plain literal
  // would end at that byte and test something else.
  const std::vector<Case> cases = {
      {"../../evil1.jpg", "evil1.jpg"},
      {"/etc/cron.d/evil2", "evil2"},
      {"..\\..\\evil3.jpg", "evil3.jpg"},
      {"C:\\Windows\\evil4.jpg", "evil4.jpg"},
      {"....//evil5.jpg", "evil5.jpg"},
      {"%2e%2e%2fevil6.jpg", "%2e%2e%2fevil6.jpg"},  // never decoded: one plain name
      {"foto/", nullptr},                           // no last element
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/..", nullptr},
      {"..\\..", nullptr},
      {std::string("nul\0.jpg", 8), nullptr},
      {std::string("foto.jpg\0/../../evil7", 21), "evil7"},  // only the last element counts
      {longName, nullptr},
      {maxName, maxName.c_str()},
      {"link.jpg", nullptr},      // a planted link is never followed or replaced
      {"dangling.jpg", nullptr},  // nor one whose target is missing
      {"evil1.jpg", nullptr},     // an existing file is never replaced
  };
  for (const auto& c : cases) {
    // Shortens the names of 255 and 304 bytes in failure output.
    SCOPED_TRACE(c.name.substr(0, 40));
    auto r = writeMediaFile(settings_.MediaDir, c.name, "data");
    if (c.written == nullptr) {
      // The result is only dereferenced when the expectation fails, that is, when it holds a path.
      EXPECT_FALSE(r) << *r;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::path(*r), fs::path(settings_.MediaDir) / c.written);
  }
  EXPECT_FALSE(fs::exists(root_ / "planted.txt"));
  std::ifstream outside(root_ / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");

  // The same names as marker addresses read nothing but files of the media folders (the links
  // an operator placed in the folder aside).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    if (c.name == "link.jpg") continue;
    auto r = fetcher_.ambilDataMedia(c.name);
    // Finding nothing is fine, but whatever is found must be the four bytes written above;
    // outside.txt would give "outside".
    if (r) { EXPECT_EQ(r->data, "data"); }
  }

  std::set<fs::path> files;
  // Collects everything but real folders, as paths relative to the root. Links are listed as
  // themselves, even if one pointed to a folder.
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) files.insert(it->path().lexically_relative(root_));
  std::set<fs::path> expected = {"outside.txt", "wa_media/link.jpg", "wa_media/dangling.jpg"};
  for (const auto& c : cases)
    if (c.written) expected.insert(fs::path("wa_media") / c.written);
  // Comparing whole sets catches a file written to a wrong place as well as one that is missing.
  EXPECT_EQ(files, expected);
}

// ---------------------------------------------------------------------------------------------

class SendReplyTest : public MediaFixture {
 protected:
  FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  FakeClient client_;
  // Declared after the client and logger it is built from; the fetcher comes from the base class
  // and so exists even earlier.
  ReplySender sender_{client_, fetcher_, log_};
  MessageEvent guest_ = makeTextEvent("6281234567890", "info kamar", kDefaultUserServer, "IN1");
  // Same text as guest_, but in a chat on the hidden-user server. Replies there must quote the
  // guest's message, so the ID "IN2" and the text are checked again in the quotes.
  MessageEvent lidGuest_ = makeTextEvent("98765432101234", "info kamar", kHiddenUserServer, "IN2");
};

TEST_F(SendReplyTest, PlainTextGoesAsOneConversationMessage) {
  sender_.sendReply(guest_, "Halo kak, ada yang bisa kami bantu?");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, "text");
  EXPECT_EQ(sent[0].To, guest_.Info.Chat);
  EXPECT_EQ(sent[0].Text, "Halo kak, ada yang bisa kami bantu?");
  // The dots are added even though the text is shorter than the limit and was not cut.
  EXPECT_TRUE(sink_.contains("[KIRIM] Ke: 6281234567890@s.whatsapp.net | Balasan: Halo kak, ada yang bisa kami bantu?..."));
}

TEST_F(SendReplyTest, LogLinesPadTheAddressAndCutTheTextAtSixtyCharacters) {
  MessageEvent shortChat = makeTextEvent("62811", "x");
  sender_.sendReply(shortChat, std::string(59, 'a') + "ééé");
  // The address has 20 characters and is padded to 25. The cut counts characters, not bytes: 59
  // "a" and one "é" make 60 characters but 61 bytes, so a cut at 60 bytes would split the "é".
  EXPECT_EQ(sink_.lines().back(), "[KIRIM] Ke: 62811@s.whatsapp.net      | Balasan: " + std::string(59, 'a') + "é...");
}

TEST_F(SendReplyTest, DocumentWithSentenceTravelsAsCaption) {
  // Nine bytes of header and 3000 of filler give the size 3009 checked below. The log divides by
  // 1024 and drops the rest, hence "2 KB".
  put("wa_media/brosur.pdf", "%PDF-1.4 " + std::string(3000, 'b'));
  sender_.sendReply(guest_, "Berikut brosur kami kak. [PDF: brosur.pdf]");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, "document");
  EXPECT_EQ(sent[0].FileName, "brosur.pdf");
  EXPECT_EQ(sent[0].Title, "brosur.pdf");
  EXPECT_EQ(sent[0].Mimetype, "application/pdf");
  // The sentence is what remains once the marker and the space before it are removed.
  EXPECT_EQ(sent[0].Caption, "Berikut brosur kami kak.");
  EXPECT_EQ(sent[0].Size, 3009u);
  EXPECT_FALSE(sent[0].Quote);
  EXPECT_TRUE(sink_.contains("[KIRIM-DOC] Ke: 6281234567890@s.whatsapp.net | File: brosur.pdf | Size: 2 KB"));
  // The caption already carries the sentence, so it must not go out a second time as text.
  EXPECT_FALSE(sink_.contains("[KIRIM-TEXT]"));
}

TEST_F(SendReplyTest, DocumentThenImageCarriesTheCaptionOnTheImage) {
  put("wa_media/1712345678_tarif.txt", "Tarif kamar deluxe");
  // PNG bytes under a .jpg name: the type image/png expected below can only come from the content.
  put("wa_media/kamar.jpg", "\x89PNG\r\n\x1A\n....");
  // The image marker comes first in the reply, yet documents are sent before images. The sentence
  // goes on the last message, here the image, and the document's caption stays empty.
  sender_.sendReply(guest_, "[IMG: kamar.jpg] Foto dan tarif kamar [DOC: 1712345678_tarif.txt]");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Kind, "document");
  EXPECT_EQ(sent[0].FileName, "tarif.txt");  // stamp prefix removed
  EXPECT_EQ(sent[0].Mimetype, "text/plain; charset=utf-8");
  EXPECT_EQ(sent[0].Caption, "");
  EXPECT_EQ(sent[1].Kind, "image");
  EXPECT_EQ(sent[1].Mimetype, "image/png");
  EXPECT_EQ(sent[1].Caption, "Foto dan tarif kamar");
  EXPECT_TRUE(sink_.contains("[KIRIM-IMG] Ke: 6281234567890@s.whatsapp.net | File: kamar.jpg | Size: 0 KB"));
}

TEST_F(SendReplyTest, ImageMarkerNamingAPdfIsSentAsDocument) {
  put("wa_media/MENU.PDF", "%PDF-menu");
  sender_.sendReply(guest_, "Menu kami [IMG: MENU.PDF]");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 1u);
  // The file decides over the marker: an image marker that names a PDF, here with a capital
  // extension, gives a document.
  EXPECT_EQ(sent[0].Kind, "document");
  EXPECT_EQ(sent[0].Mimetype, "application/pdf");
  EXPECT_EQ(sent[0].Caption, "Menu kami");
}

TEST_F(SendReplyTest, EveryMessageInALidChatQuotesTheGuest) {
  put("wa_media/a.pdf", "%PDF-a");
  put("wa_media/b.jpg", "\xFF\xD8\xFF b");
  sender_.sendReply(lidGuest_, "Teks tanpa lampiran");
  sender_.sendReply(lidGuest_, "[PDF: a.pdf] [IMG: b.jpg]");
  sender_.sendReply(lidGuest_, "[PDF: a.pdf] lalu teks [IMG: b.jpg] [IMG: hilang.jpg]");
  auto sent = client_.messages();
  // One text, then a document and an image, then a document, an image and a separate text: 1 + 2 +
  // 3.
  ASSERT_EQ(sent.size(), 6u);
  // In this chat even a reply without media is an extended text, the kind that comes with the
  // quote, where guest_ gets a plain "text".
  EXPECT_EQ(sent[0].Kind, "extended_text");
  for (const auto& s : sent) {
    SCOPED_TRACE(s.Kind);
    ASSERT_TRUE(s.Quote);
    EXPECT_EQ(s.Quote->StanzaID, "IN2");
    EXPECT_EQ(s.Quote->Participant, "98765432101234@lid");
    ASSERT_TRUE(s.Quote->Content);
    EXPECT_EQ(s.Quote->Content->text(), "info kamar");
  }
  // The last image could not be fetched: the text goes on its own, not onto an earlier entry.
  EXPECT_EQ(sent[4].Kind, "image");
  EXPECT_EQ(sent[4].Caption, "");
  EXPECT_EQ(sent[5].Kind, "extended_text");
  EXPECT_EQ(sent[5].Text, "lalu teks");
  EXPECT_TRUE(sink_.contains("[KIRIM-TEXT] Mengirimkan teks balasan (media terkirim: 1 doc, 1 img) ke 98765432101234@lid"));
}

TEST_F(SendReplyTest, MarkersThatAllFailSendNothing) {
  // Uploads are told apart by content, so x.pdf is found and read but fails at the next step. The
  // three markers thus cover a missing document, a failed upload and a missing image.
  client_.failUploadOf("%PDF-x");
  put("wa_media/x.pdf", "%PDF-x");
  sender_.sendReply(guest_, "[PDF: tidakada.pdf][PDF: x.pdf][IMG: juga-tidak.jpg]");
  // No text is left besides the markers, so there is nothing to fall back on once they fail.
  EXPECT_TRUE(client_.sent().empty());
  EXPECT_TRUE(sink_.contains("[WARN] Tidak dapat mengambil file dokumen (tidakada.pdf): Get \"tidakada.pdf\": unsupported protocol scheme \"\""));
  EXPECT_TRUE(sink_.contains("[ERROR] Upload dokumen WA gagal (x.pdf): upload gagal"));
  EXPECT_TRUE(sink_.contains("[WARN] Tidak dapat mengambil file gambar (juga-tidak.jpg):"));
}

TEST_F(SendReplyTest, CaptionStaysOffEarlierDocumentsWhenTheLastOneFails) {
  put("wa_media/a.pdf", "%PDF-a");
  put("wa_media/b.pdf", "%PDF-b");
  client_.failUploadOf("%PDF-b");
  // The caption would belong on b.pdf, the last document. Its upload fails, so the sentence
  // follows as a message of its own while a.pdf still goes out without a caption.
  sender_.sendReply(guest_, "Dua dokumen [PDF: a.pdf][PDF: b.pdf]");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Kind, "document");
  EXPECT_EQ(sent[0].Caption, "");
  EXPECT_EQ(sent[1].Kind, "extended_text");
  // An extended text without a quote: quoting depends on the chat, not on the kind of message.
  EXPECT_FALSE(sent[1].Quote);
  EXPECT_EQ(sent[1].Text, "Dua dokumen");
  EXPECT_TRUE(sink_.contains("[KIRIM-TEXT] Mengirimkan teks balasan (media terkirim: 1 doc, 0 img) ke 6281234567890@s.whatsapp.net"));
}

TEST_F(SendReplyTest, SendFailuresAreLoggedPerMessage) {
  put("wa_media/a.pdf", "%PDF-a");
  // The three operations cover the three ways a reply leaves: a document, the text that follows
  // media, and a plain text. Each has its own log line below.
  client_.failOn(FakeClient::Op::SendDocument, "websocket not connected");
  client_.failOn(FakeClient::Op::SendExtendedText, "websocket not connected");
  client_.failOn(FakeClient::Op::SendText, "websocket not connected");
  // The missing image is the last attachment, so the text is sent separately. It is tried even
  // though sending the document failed, which gives two errors from one reply.
  sender_.sendReply(guest_, "x [PDF: a.pdf] [IMG: tidakada.jpg]");
  sender_.sendReply(guest_, "tanpa media");
  sender_.sendReplyJID(newJID("62899", kDefaultUserServer), "halo");
  EXPECT_TRUE(sink_.contains("[ERROR] Gagal kirim dokumen ke 6281234567890@s.whatsapp.net: websocket not connected"));
  EXPECT_TRUE(sink_.contains("[ERROR] Gagal kirim teks balasan ke 6281234567890@s.whatsapp.net: websocket not connected"));
  EXPECT_TRUE(sink_.contains("[ERROR] Gagal kirim ke 6281234567890@s.whatsapp.net: websocket not connected"));
  EXPECT_TRUE(sink_.contains("[ERROR] Gagal kirim ke 62899@s.whatsapp.net: websocket not connected"));
}

TEST_F(SendReplyTest, SendReplyJIDSendsPlainTextWithoutMarkerHandling) {
  // Unlike sendReply, this takes only an address and a text, with no guest message to quote. Even
  // on the hidden-user server it sends a plain, unquoted text, and the marker stays in it word for
  // word.
  sender_.sendReplyJID(newJID("98765", kHiddenUserServer), "Terima kasih [PDF: a.pdf]");
  auto sent = client_.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, "text");
  EXPECT_EQ(sent[0].Text, "Terima kasih [PDF: a.pdf]");
  EXPECT_FALSE(sent[0].Quote);
  EXPECT_TRUE(sink_.contains("[KIRIM] Ke: 98765@lid                 | Balasan: Terima kasih [PDF: a.pdf]..."));
}

}  // namespace
}  // namespace velmora::wa
