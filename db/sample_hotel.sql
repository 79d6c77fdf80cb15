-- Sample data for Le Velmora Hotel & Convention Tarunga, for local runs and benchmarks.
-- Load it once into a database created from db/panel_schema.sql:
--   mariadb ... hotel_management_panel < db/sample_hotel.sql
-- Every row carries an explicit id (and the unique keys of its table), and every statement is an
-- INSERT IGNORE, so loading the file a second time adds nothing. All rows are shared rows
-- (company_id NULL), which is what an unscoped run (COMPANY_ID unset or 0) reads.
-- Phone numbers are fictitious (62812000xxxx) and e-mail addresses use the .example domain.
-- Texts keep their line breaks as real line breaks inside the string literals.

SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci;
SET time_zone = '+00:00';

-- ---------------------------------------------------------------------------------------------
-- Bot settings. The working-hours schedule is OFF (bot_schedule_enabled = 0), so the bot answers
-- around the clock; set it to 1 to try the offline notice and the queue (08:00-22:00 WIB).
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO settings (id, `key`, value, created_at, updated_at) VALUES
(1, 'bot_schedule_enabled', '0', '2026-11-02 02:00:00', '2026-12-01 03:15:00'),
(2, 'bot_schedule_timezone', 'Asia/Jakarta', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(3, 'bot_schedule_days', '["1","2","3","4","5","6","7"]', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(4, 'bot_schedule_open_time', '08:00', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(5, 'bot_schedule_close_time', '22:00', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(6, 'bot_schedule_auto_reply_offline', '1', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(7, 'bot_schedule_offline_message', 'Halo Kak {nama}, terima kasih telah menghubungi Le Velmora Hotel & Convention Tarunga 🏨

Mohon maaf, saat ini layanan chat kami sedang berada di luar jam operasional (buka pukul {jam_buka} - {jam_tutup} {timezone}).

Pesan Anda sudah kami catat dan akan dibalas oleh tim kami begitu layanan chat dibuka kembali pukul {jam_buka} {timezone}. Untuk keperluan mendesak selama menginap, silakan hubungi Front Office melalui telepon kamar (ekstensi 0) yang siaga 24 jam. Terima kasih atas pengertiannya! 🙏✨', '2026-11-02 02:00:00', '2026-11-20 07:30:00'),
(8, 'bot_schedule_history_context_count', '5', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(9, 'bot_schedule_queue_dispatch_enabled', '1', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(10, 'bot_complaint_pause_minutes', '120', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(11, 'bot_session_timeout_hours', '48', '2026-11-02 02:00:00', '2026-11-02 02:00:00');

-- ---------------------------------------------------------------------------------------------
-- Free-form hotel configuration kept by the panel (label and description filled on every row).
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO hotel_configs (id, `key`, value, label, description, created_at, updated_at) VALUES
(1, 'hotel_name', 'Le Velmora Hotel & Convention Tarunga', 'Nama Hotel', 'Nama resmi hotel yang tampil di panel dan di pesan tamu.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(2, 'hotel_address', 'Jl. Raya Tarunga No. 88, Kota Tarunga', 'Alamat Hotel', 'Alamat lengkap untuk tamu dan dokumen reservasi.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(3, 'hotel_phone', '628120000100', 'Telepon Front Office', 'Nomor utama Front Office (24 jam).', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(4, 'reservation_phone', '628120000200', 'WhatsApp Reservasi', 'Nomor Tim Reservasi kamar dan restoran.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(5, 'sales_phone', '628120000300', 'Telepon Sales & Marketing', 'Nomor tim Sales untuk meeting, wedding, grup dan korporat.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(6, 'hotel_email', 'info@levelmora-tarunga.example', 'Email Hotel', 'Alamat email umum hotel.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(7, 'check_in_time', '14:00', 'Jam Check-in', 'Jam check-in standar (WIB).', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(8, 'check_out_time', '12:00', 'Jam Check-out', 'Batas jam check-out standar (WIB).', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(9, 'breakfast_hours', '06:00-10:30', 'Jam Sarapan', 'Jam sarapan buffet di Tarunga Kitchen; akhir pekan hingga 11:00.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(10, 'security_deposit', '500000', 'Deposit Kamar (Rp)', 'Deposit per kamar saat check-in, dikembalikan saat check-out.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(11, 'currency', 'IDR', 'Mata Uang', 'Mata uang harga kamar dan layanan.', '2026-11-02 02:00:00', '2026-11-02 02:00:00'),
(12, 'prices_include_tax', '1', 'Harga Termasuk Pajak', '1 bila harga yang ditampilkan sudah termasuk pajak dan layanan (nett).', '2026-11-02 02:00:00', '2026-11-02 02:00:00');

-- ---------------------------------------------------------------------------------------------
-- Intent rules, matched in id order (first keyword hit wins).
--   id 1      keyword intent for the food menu; it comes before "Menu Utama" so that
--             "menu restoran" is not taken by the bare keyword "menu".
--   id 2      "Menu Utama": the numbered welcome menu (keywords "menu", "0", "menu utama", ...).
--   id 3-11   the numbered choices 1 to 9 of that menu (choice 8 hands the guest to Front Office).
--   id 12-15  keyword intents (WiFi, check-in/out, breakfast, parking).
--   id 16-17  ai_hint intents: no fixed reply, the text guides the AI answer.
--   id 18     handoff intent (lost and found, Housekeeping).
--   id 19     an inactive rule, as the panel keeps old promotions.
-- Keywords of at most 3 bytes ("1", "gym") match the whole text or its start ("1 kamar", "1.");
-- longer one-word keywords match as a whole word, keywords of several words as a substring.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO intent_rules (id, company_id, intent_name, keywords, response_type, response_text, is_active, is_handoff, handoff_pause_duration, handoff_pause_message, handoff_department, notify_admin, created_at, updated_at) VALUES
(1, NULL, 'Menu Restoran & Room Service',
 '["menu restoran","menu resto","menu makanan","menu minuman","menu sarapan","daftar menu","menu room service","room service"]',
 'static',
 '🍽️ *Menu Pilihan Le Velmora*

*Tarunga Kitchen* (lantai 1, 06.00–22.30)
• Nasi Goreng Velmora — Rp 95.000
• Sop Buntut Bakar — Rp 145.000
• Ayam Bakar Taliwang — Rp 110.000
• Iga Bakar Madu — Rp 165.000
• Salmon Panggang Sambal Matah — Rp 185.000
• Es Campur Tarunga — Rp 55.000

*Room Service* 24 jam: tekan ekstensi *2100* dari telepon kamar. Pukul 23.00–06.00 tersedia menu malam (nasi goreng, mi, sandwich, sup dan minuman).

Semua harga sudah termasuk pajak dan layanan. Ketik *3* untuk reservasi meja atau *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:10:00', '2026-11-28 04:00:00'),

(2, NULL, 'Menu Utama',
 '["menu utama","menu awal","pilihan menu","kembali ke menu","menu","0"]',
 'static',
 'Halo {namaPanggil}, selamat datang di *Le Velmora Hotel & Convention Tarunga* 🏨✨

Silakan balas dengan *angka* pilihan Anda:

1️⃣ Reservasi Kamar
2️⃣ Tipe Kamar & Harga
3️⃣ Restoran & Reservasi Meja
4️⃣ Meeting, Wedding & Event
5️⃣ Fasilitas Hotel
6️⃣ Lokasi & Transportasi
7️⃣ Promo Spesial
8️⃣ Hubungi Front Office
9️⃣ Check-in, Check-out & Kebijakan Hotel

Atau tulis langsung pertanyaan Anda, asisten virtual kami siap membantu 24 jam 😊',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:00:00', '2026-12-01 03:00:00'),

(3, NULL, '1. Reservasi Kamar',
 '["1","reservasi kamar","booking kamar","book kamar","pesan kamar","cara booking","cara reservasi"]',
 'static',
 '🛏️ *Reservasi Kamar*

Terima kasih {namaPanggil} telah memilih Le Velmora Hotel & Convention Tarunga.

Pemesanan tercepat dengan harga terbaik (Best Rate Guarantee) melalui website resmi kami:
{booking_url}

Atau hubungi Tim Reservasi kami:
📞 WhatsApp Reservasi: {reservasi_phone}
☎️ Telepon hotel: 628120000100
📧 reservasi@levelmora-tarunga.example

Mohon siapkan:
• Nama lengkap sesuai kartu identitas
• Tanggal check-in dan check-out
• Tipe kamar dan jumlah kamar
• Jumlah tamu dewasa dan anak

Ketik *2* untuk melihat tipe kamar & harga, atau *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:01:00', '2026-11-20 08:00:00'),

(4, NULL, '2. Tipe Kamar & Harga',
 '["2","tipe kamar","jenis kamar","harga kamar","daftar harga","rate kamar","price list"]',
 'static',
 '🏨 *Tipe Kamar & Harga*
(per kamar per malam, termasuk sarapan 2 orang, pajak & layanan)

• *Superior* — 24 m², queen bed — mulai Rp 850.000
• *Deluxe* — 30 m², king bed — mulai Rp 1.050.000
• *Deluxe Twin* — 30 m², 2 single bed — mulai Rp 1.100.000
• *Executive* — 36 m², akses Executive Lounge — mulai Rp 1.650.000
• *Junior Suite* — 48 m², ruang duduk & bathtub — mulai Rp 2.400.000
• *Velmora Suite* — 72 m², ruang tamu & pantry — mulai Rp 3.800.000
• *Presidential Suite* — 160 m², 2 kamar tidur & butler — mulai Rp 8.500.000

Harga dapat berubah pada akhir pekan, libur nasional dan musim ramai. Ketik *1* untuk reservasi, *7* untuk promo, atau *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:02:00', '2026-12-01 03:05:00'),

(5, NULL, '3. Restoran & Reservasi Meja',
 '["3","restoran","restaurant","resto","reservasi meja","booking meja","pesan meja","makan malam","dinner"]',
 'static',
 '🍴 *Restoran & Bar Le Velmora*

• *Tarunga Kitchen* (lantai 1) — all-day dining Nusantara & internasional, 06.00–22.30
• *Lumière Rooftop Lounge* (lantai 15) — grill, mocktail & live acoustic, 17.00–24.00
• *Kopi Senja Lobby Lounge* (lantai 1) — kopi, teh & pastry, 08.00–22.00

Untuk *reservasi meja*, silakan salin format berikut, isi, lalu kirim kembali ke chat ini:

*FORM RESERVASI RESTORAN*
Nama:
Tanggal:
Waktu:
Jumlah Tamu:
No. WhatsApp:
Paket/Promo:

Ketik *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:03:00', '2026-11-25 06:45:00'),

(6, NULL, '4. Meeting, Wedding & Event',
 '["4","meeting","ruang meeting","wedding","pernikahan","resepsi","ballroom","event","seminar","konferensi","gathering"]',
 'static',
 '🎉 *Meeting, Wedding & Event*

• *Grand Velmora Ballroom* (lantai 2) — 1.200 m², hingga 1.000 tamu standing / 800 tamu theater
• *8 ruang meeting* (Tarunga 1–6, Boardroom, Sky Meeting Room) untuk 10–150 peserta
• *Paket Meeting*: Half Day Rp 285.000/pax, Full Day Rp 375.000/pax, Full Board Rp 1.150.000/pax (minimal 20 peserta)
• *Paket Wedding* mulai Rp 185.000.000 untuk 500 tamu, termasuk dekorasi, buffet dan 1 malam Velmora Suite untuk pengantin

Untuk penawaran resmi dan site inspection, tim Sales kami siap membantu:
📞 628120000300
📧 sales@levelmora-tarunga.example

Ketik *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:04:00', '2026-11-18 09:20:00'),

(7, NULL, '5. Fasilitas Hotel',
 '["5","fasilitas","kolam renang","gym","fitness","spa","kids club"]',
 'static',
 '✨ *Fasilitas Le Velmora*

• Kolam renang infinity (lantai 3) — 06.00–21.00
• Velmora Fitness Center (lantai 3) — 24 jam untuk tamu menginap
• Sari Velmora Spa (lantai 3) — 10.00–22.00, pijat tradisional & refleksi
• Kids Club (lantai 3) — 09.00–18.00
• Executive Lounge (lantai 12) untuk tamu Executive & suite
• WiFi gratis di seluruh area hotel
• Parkir basement gratis untuk tamu menginap, valet 24 jam
• Laundry & dry cleaning, room service 24 jam

Ketik *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:05:00', '2026-11-02 02:05:00'),

(8, NULL, '6. Lokasi & Transportasi',
 '["6","lokasi","alamat","arah ke hotel","maps","antar jemput","shuttle"]',
 'static',
 '📍 *Lokasi Le Velmora Hotel & Convention Tarunga*

Jl. Raya Tarunga No. 88, Kota Tarunga
• 10 menit berkendara dari Stasiun Tarunga
• 35 menit berkendara dari Bandara Internasional Tarunga
• 5 menit berjalan kaki ke Tarunga Grand Mall

🚐 *Antar jemput*
• Shuttle gratis ke Stasiun Tarunga & Tarunga Grand Mall setiap jam, 08.00–21.00
• Penjemputan bandara Rp 350.000/mobil sekali jalan (maks. 4 orang), pesan minimal 24 jam sebelumnya

Ketik *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:06:00', '2026-11-02 02:06:00'),

(9, NULL, '7. Promo Spesial',
 '["7","promo","diskon","penawaran spesial","paket menginap","staycation"]',
 'static',
 '🎁 *Promo Spesial Desember*

• *Weekend Staycation* — Deluxe + sarapan + late check-out 15.00, Rp 1.150.000/malam (Jumat–Minggu)
• *Early Bird 30 Hari* — hemat 20% untuk pemesanan minimal 30 hari sebelum kedatangan
• *Honeymoon Package* — Junior Suite 2 malam, dekorasi kamar, romantic dinner & spa 60 menit, Rp 6.500.000
• *Malam Tahun Baru di Lumière* — gala dinner rooftop 31 Desember, Rp 1.250.000/orang

Syarat & ketentuan berlaku. Ketik *1* untuk reservasi kamar, *3* untuk reservasi restoran, atau *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:07:00', '2026-12-01 03:10:00'),

(10, NULL, '8. Hubungi Front Office',
 '["8","hubungi front office","bicara dengan staf","bicara dengan resepsionis","chat dengan staf","minta dihubungi"]',
 'static',
 'Baik {namaPanggil}, permintaan Anda untuk berbicara dengan staf *Front Office* sudah kami teruskan 🙋

Staf kami akan membalas langsung di chat ini (Front Office siaga 24 jam). Selama menunggu, asisten virtual kami berhenti sementara.

Ketik *0* kapan saja untuk kembali ke menu utama.',
 1, 1, 30, 'Permintaan Bapak/Ibu sudah kami teruskan ke Front Office. Mohon ditunggu sebentar ya kak, staf kami akan segera membalas di chat ini 🙏

Ketik *0* jika ingin kembali ke menu utama bot.', 'Front Office', 1, '2026-11-02 02:08:00', '2026-11-02 02:08:00'),

(11, NULL, '9. Check-in, Check-out & Kebijakan Hotel',
 '["9","kebijakan hotel","aturan hotel","peraturan hotel","syarat menginap","deposit"]',
 'static',
 '📋 *Check-in, Check-out & Kebijakan Hotel*

• Check-in mulai 14.00, check-out paling lambat 12.00 WIB
• Early check-in / late check-out sesuai ketersediaan; late check-out hingga 18.00 dikenakan 50% harga kamar
• Wajib menunjukkan KTP/paspor; deposit Rp 500.000 per kamar (tunai atau kartu kredit), dikembalikan saat check-out
• Seluruh kamar bebas asap rokok; denda Rp 1.500.000 bila merokok di kamar. Area merokok tersedia di taman lantai 3
• Hewan peliharaan tidak diizinkan, kecuali anjing pemandu
• Pembatalan gratis hingga 24 jam sebelum kedatangan (kecuali tarif non-refundable)

Ketik *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-02 02:09:00', '2026-11-02 02:09:00'),

(12, NULL, 'Info WiFi',
 '["wifi","wi-fi","password wifi","internet"]',
 'static',
 '📶 WiFi gratis tersedia di seluruh area hotel.

• Jaringan: *Velmora_Guest*
• Password: tertera pada amplop kartu kunci kamar Anda (berbeda untuk setiap kamar)

Jika koneksi bermasalah, silakan hubungi Front Office melalui telepon kamar (ekstensi 0) 🙏',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-03 03:00:00', '2026-11-03 03:00:00'),

(13, NULL, 'Jam Check-in & Check-out',
 '["check in","check-in","checkin","check out","check-out","checkout","early check","late check"]',
 'static',
 '🕑 Check-in mulai pukul *14.00* dan check-out paling lambat pukul *12.00* WIB.

Early check-in dan late check-out kami bantu sesuai ketersediaan kamar. Late check-out hingga 18.00 dikenakan 50% dari harga kamar, dan gratis hingga 15.00 untuk tamu Executive & suite.

Ketik *9* untuk kebijakan hotel lainnya atau *0* untuk kembali ke menu utama.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-03 03:01:00', '2026-11-03 03:01:00'),

(14, NULL, 'Sarapan',
 '["sarapan","breakfast"]',
 'static',
 '🍳 Sarapan buffet disajikan di *Tarunga Kitchen* (lantai 1) setiap hari pukul *06.00–10.30* (Sabtu, Minggu & libur nasional hingga 11.00).

Harga kamar di website resmi sudah termasuk sarapan untuk 2 orang. Tambahan sarapan Rp 175.000/dewasa dan Rp 90.000/anak usia 6–12 tahun; anak di bawah 6 tahun gratis.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-03 03:02:00', '2026-11-03 03:02:00'),

(15, NULL, 'Parkir',
 '["parkir","parkiran","valet"]',
 'static',
 '🚗 Parkir basement gratis untuk tamu menginap (1 kendaraan per kamar). Tamu restoran & event: Rp 5.000/jam, maksimal Rp 30.000/hari.

Layanan valet tersedia 24 jam di lobi (Rp 50.000). Tinggi maksimal kendaraan di basement 2,1 meter; bus pariwisata parkir di area terbuka sisi timur hotel.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-03 03:03:00', '2026-11-03 03:03:00'),

(16, NULL, 'Cek Ketersediaan Kamar',
 '["ketersediaan kamar","kamar kosong","kamar tersedia","masih ada kamar","cek ketersediaan","availability"]',
 'ai_hint',
 '__HINT__:Tamu menanyakan ketersediaan kamar. Jangan pernah memastikan kamar tersedia atau penuh, karena asisten tidak melihat data ketersediaan real-time. Tanyakan tanggal check-in, tanggal check-out, jumlah tamu dan tipe kamar yang diinginkan bila belum disebutkan, sebutkan harga mulai dari tipe kamar yang relevan sesuai data resmi hotel, lalu arahkan tamu menyelesaikan pemesanan melalui website resmi atau Tim Reservasi (ketik 1 untuk info reservasi).',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-04 02:00:00', '2026-11-04 02:00:00'),

(17, NULL, 'Rekomendasi Wisata & Kuliner',
 '["wisata","tempat wisata","oleh-oleh","kuliner","jalan-jalan"]',
 'ai_hint',
 '__HINT__:Tamu meminta rekomendasi wisata, kuliner atau oleh-oleh di sekitar hotel. Jawab singkat dengan 3 sampai 5 rekomendasi dari data resmi hotel (kategori Lokasi & Transportasi), sebutkan perkiraan waktu tempuh dari hotel, dan tawarkan bantuan concierge di lobi untuk transportasi atau pemesanan tur.',
 1, 0, 30, NULL, 'Front Office', 1, '2026-11-04 02:05:00', '2026-11-04 02:05:00'),

(18, NULL, 'Barang Tertinggal (Lost & Found)',
 '["barang tertinggal","barang ketinggalan","ketinggalan di kamar","lost and found","lost & found"]',
 'static',
 'Baik {namaPanggil}, laporan barang tertinggal Anda kami teruskan ke tim *Housekeeping* (Lost & Found) 🧳

Agar pencarian lebih cepat, mohon sebutkan:
• Nomor kamar dan tanggal menginap
• Jenis barang beserta ciri-cirinya

Barang temuan kami simpan selama 90 hari. Staf kami akan segera membalas di chat ini.',
 1, 1, 60, 'Tim Housekeeping kami sedang memeriksa catatan Lost & Found. Mohon ditunggu ya kak 🙏

Ketik *0* jika ingin kembali ke menu utama bot.', 'Housekeeping', 1, '2026-11-05 02:00:00', '2026-11-05 02:00:00'),

(19, NULL, 'Promo Akhir Tahun 2025',
 '["promo akhir tahun","promo tahun baru"]',
 'static',
 '🎆 Promo Akhir Tahun 2025: diskon 25% untuk semua tipe kamar, menginap 20 Desember 2025 – 5 Januari 2026.',
 0, 0, 30, NULL, 'Front Office', 1, '2025-11-15 02:00:00', '2026-01-06 02:00:00');

-- ---------------------------------------------------------------------------------------------
-- Handoff rules: comma-separated triggers, matched as substrings of the guest text (a trigger
-- made only of digits would match the whole text or its start). Checked after the intent rules.
-- "restaurant_reservation" sends the panel a payment confirmation built from the guest's latest
-- restaurant form; every other action type is a general handoff. Each pauses the bot.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO bot_handoff_rules (id, company_id, name, triggers, reply_message, pause_duration, pause_message, action_type, is_active, created_at, updated_at) VALUES
(1, NULL, 'Konfirmasi Pembayaran Reservasi Restoran',
 'sudah transfer, sudah saya transfer, bukti transfer, sudah bayar, transfer dp, bayar dp, konfirmasi pembayaran',
 'Terima kasih, Bapak/Ibu 🙏

Konfirmasi pembayaran reservasi restoran Anda sudah kami terima dan diteruskan ke Tim Reservasi F&B. Bila belum, mohon kirimkan foto bukti transfer di chat ini.

Tim kami akan memverifikasi pembayaran dan mengirimkan konfirmasi akhir reservasi meja Anda secepatnya.',
 60,
 'Tim Reservasi F&B kami sedang memverifikasi pembayaran Anda. Mohon ditunggu ya kak 🙏

Ketik *0* jika ingin kembali ke menu utama bot.',
 'restaurant_reservation', 1, '2026-11-02 02:20:00', '2026-11-25 06:50:00'),

(2, NULL, 'Penawaran Grup & Korporat',
 'corporate rate, harga korporat, kontrak korporat, kerja sama perusahaan, harga rombongan, booking rombongan, reservasi rombongan, group booking, harga grup',
 'Terima kasih atas minat Bapak/Ibu bekerja sama dengan Le Velmora Hotel & Convention Tarunga 🤝

Permintaan penawaran grup/korporat sudah kami teruskan ke tim *Sales & Marketing*. Agar penawaran dapat segera kami siapkan, mohon informasikan:
• Nama perusahaan / instansi
• Perkiraan jumlah kamar atau peserta
• Periode menginap atau tanggal acara

Tim kami akan membalas di chat ini pada jam kerja (Senin–Sabtu, 08.00–17.00).',
 30,
 'Tim Sales & Marketing kami sedang menyiapkan penawaran untuk Bapak/Ibu. Mohon ditunggu ya kak 🙏

Ketik *0* jika ingin kembali ke menu utama bot.',
 'general', 1, '2026-11-02 02:21:00', '2026-11-02 02:21:00'),

(3, NULL, 'Invoice, Kwitansi & Refund',
 'minta invoice, faktur pajak, kwitansi, minta refund, proses refund, pengembalian dana, tagihan kamar',
 'Baik Bapak/Ibu, permintaan Anda kami teruskan ke tim *Finance / Front Office Cashier* 🧾

Mohon sebutkan nama pemesan, nomor reservasi atau nomor kamar, serta tanggal menginap. Invoice dan kwitansi resmi kami kirim dalam bentuk PDF ke chat ini atau ke email Anda.',
 30,
 '',
 'general', 1, '2026-11-06 02:00:00', '2026-11-06 02:00:00'),

(4, NULL, 'Reservasi Spa (dinonaktifkan)',
 'booking spa, reservasi spa',
 'Permintaan reservasi spa Anda kami teruskan ke Sari Velmora Spa.',
 30,
 NULL,
 'general', 0, '2026-11-06 02:05:00', '2026-11-20 02:00:00');

-- ---------------------------------------------------------------------------------------------
-- Welcome greeting. The "Menu Utama" intent above takes precedence; this text is the welcome menu
-- only when no intent rule is named like a menu (for example when intent 2 is deactivated).
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO greetings (id, company_id, type, message, is_active, created_at, updated_at) VALUES
(1, NULL, 'welcome', 'Halo {namaPanggil}, selamat datang di Le Velmora Hotel & Convention Tarunga 🏨

Saya asisten virtual hotel, siap membantu 24 jam untuk reservasi kamar, restoran, meeting & event, serta informasi fasilitas hotel.

Ketik *menu* untuk melihat pilihan layanan, atau tulis langsung pertanyaan Anda 😊', 1, '2026-11-02 02:30:00', '2026-11-02 02:30:00');

-- ---------------------------------------------------------------------------------------------
-- FAQs, searched by keyword (question weighs most, then answer, then category) for the AI answer.
-- Every row has a category: rows with a NULL category are skipped by the search.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO faqs (id, question, answer, category, is_active, company_id, created_at, updated_at) VALUES
(1, 'Jam berapa check-in dan check-out di Le Velmora?',
 'Check-in mulai pukul 14.00 WIB dan check-out paling lambat pukul 12.00 WIB. Early check-in dan late check-out dapat diminta sesuai ketersediaan kamar; late check-out hingga 18.00 dikenakan biaya 50% dari harga kamar.',
 'Kebijakan', 1, NULL, '2026-11-02 03:00:00', '2026-11-02 03:00:00'),
(2, 'Apakah boleh membawa hewan peliharaan ke hotel?',
 'Mohon maaf, hewan peliharaan tidak diizinkan di area hotel maupun kamar. Pengecualian hanya untuk anjing pemandu bagi tamu disabilitas dengan pemberitahuan sebelumnya ke Front Office.',
 'Kebijakan', 1, NULL, '2026-11-02 03:01:00', '2026-11-02 03:01:00'),
(3, 'Apakah boleh merokok di kamar?',
 'Seluruh kamar dan area dalam ruangan Le Velmora bebas asap rokok, termasuk rokok elektrik. Merokok di kamar dikenakan denda Rp 1.500.000. Area merokok tersedia di taman lantai 3 dan teras Lumière Rooftop Lounge.',
 'Kebijakan', 1, NULL, '2026-11-02 03:02:00', '2026-11-02 03:02:00'),
(4, 'Berapa deposit saat check-in dan kapan dikembalikan?',
 'Deposit sebesar Rp 500.000 per kamar per menginap, dibayar tunai atau dengan otorisasi kartu kredit/debit. Deposit tunai dikembalikan saat check-out; otorisasi kartu dilepas oleh bank dalam 7–14 hari kerja.',
 'Kebijakan', 1, NULL, '2026-11-02 03:03:00', '2026-11-02 03:03:00'),
(5, 'Bagaimana kebijakan pembatalan reservasi kamar?',
 'Pembatalan gratis hingga 24 jam sebelum tanggal kedatangan (pukul 14.00 WIB). Pembatalan kurang dari 24 jam atau tidak datang (no-show) dikenakan biaya 1 malam. Tarif promo non-refundable tidak dapat dibatalkan, diubah, maupun dikembalikan.',
 'Kebijakan', 1, NULL, '2026-11-02 03:04:00', '2026-11-02 03:04:00'),
(6, 'Apakah bisa menambah extra bed?',
 'Extra bed tersedia untuk tipe Deluxe, Executive, Junior Suite, Velmora Suite dan Presidential Suite dengan biaya Rp 350.000 per malam termasuk sarapan 1 orang. Tipe Superior dan Deluxe Twin tidak dapat ditambah extra bed karena keterbatasan ruang.',
 'Kamar', 1, NULL, '2026-11-02 03:05:00', '2026-11-02 03:05:00'),
(7, 'Apakah anak-anak menginap gratis?',
 'Anak usia di bawah 6 tahun menginap dan sarapan gratis bila tidur bersama orang tua tanpa extra bed. Anak usia 6–12 tahun dikenakan biaya sarapan Rp 90.000 per hari. Maksimal 1 anak per kamar tanpa extra bed.',
 'Kamar', 1, NULL, '2026-11-02 03:06:00', '2026-11-02 03:06:00'),
(8, 'Apakah harga kamar sudah termasuk sarapan?',
 'Ya, harga kamar di website resmi dan melalui Tim Reservasi sudah termasuk sarapan buffet untuk 2 orang di Tarunga Kitchen. Tarif kamar tanpa sarapan (room only) tersedia Rp 150.000 lebih murah per malam.',
 'Restoran', 1, NULL, '2026-11-02 03:07:00', '2026-11-02 03:07:00'),
(9, 'Apakah makanan di restoran hotel halal?',
 'Dapur Tarunga Kitchen dan Kopi Senja Lobby Lounge bersertifikat halal dan tidak menyajikan babi. Lumière Rooftop Lounge menyajikan minuman beralkohol di bar, namun seluruh makanannya diolah di dapur halal.',
 'Restoran', 1, NULL, '2026-11-02 03:08:00', '2026-11-02 03:08:00'),
(10, 'Apakah tersedia layanan antar jemput bandara?',
 'Ya. Penjemputan atau pengantaran Bandara Internasional Tarunga Rp 350.000 per mobil sekali jalan (maksimal 4 orang dan 4 koper), dan Rp 550.000 untuk van (maksimal 8 orang). Mohon dipesan minimal 24 jam sebelumnya melalui Front Office dengan menyebutkan nomor penerbangan.',
 'Transportasi', 1, NULL, '2026-11-02 03:09:00', '2026-11-02 03:09:00'),
(11, 'Apakah parkir di hotel gratis?',
 'Parkir basement gratis untuk tamu menginap (1 kendaraan per kamar). Tamu restoran dan event dikenakan Rp 5.000 per jam, maksimal Rp 30.000 per hari. Valet parking tersedia 24 jam dengan biaya Rp 50.000.',
 'Fasilitas', 1, NULL, '2026-11-02 03:10:00', '2026-11-02 03:10:00'),
(12, 'Metode pembayaran apa saja yang diterima?',
 'Kami menerima tunai (Rupiah), kartu kredit Visa, Mastercard dan JCB, kartu debit, QRIS, serta transfer bank ke rekening resmi PT Velmora Hospitality Tarunga. Nomor rekening resmi hanya diberikan oleh Tim Reservasi; mohon tidak mentransfer ke rekening pribadi.',
 'Pembayaran', 1, NULL, '2026-11-02 03:11:00', '2026-11-02 03:11:00'),
(13, 'Jam berapa kolam renang buka dan apakah tamu luar boleh berenang?',
 'Kolam renang infinity di lantai 3 buka setiap hari pukul 06.00–21.00. Tamu menginap gratis; tamu luar dapat membeli day pass Rp 125.000 per orang (anak Rp 75.000) termasuk handuk dan 1 minuman. Anak di bawah 12 tahun wajib didampingi orang dewasa.',
 'Fasilitas', 1, NULL, '2026-11-02 03:12:00', '2026-11-02 03:12:00'),
(14, 'Apakah ada layanan laundry?',
 'Layanan laundry dan dry cleaning tersedia setiap hari. Pakaian yang diserahkan sebelum pukul 09.00 kembali pada hari yang sama pukul 18.00; layanan express 4 jam dikenakan tambahan 50%. Formulir dan kantong laundry ada di lemari kamar.',
 'Fasilitas', 1, NULL, '2026-11-02 03:13:00', '2026-11-02 03:13:00'),
(15, 'Berapa minimal peserta untuk paket meeting?',
 'Paket meeting Half Day, Full Day dan Full Board berlaku untuk minimal 20 peserta. Untuk rapat kecil di bawah 20 orang tersedia sewa Boardroom (kapasitas 12 orang) mulai Rp 2.500.000 per setengah hari termasuk coffee break.',
 'Meeting & Event', 1, NULL, '2026-11-02 03:14:00', '2026-11-02 03:14:00'),
(16, 'Apakah tersedia kamar yang saling terhubung (connecting room)?',
 'Ya, tersedia connecting room antara Deluxe dan Deluxe Twin di lantai 7, 8 dan 10, cocok untuk keluarga. Connecting room bergantung pada ketersediaan; mohon sampaikan permintaan saat reservasi.',
 'Kamar', 1, NULL, '2026-11-10 04:00:00', '2026-11-10 04:00:00'),
(17, 'Apakah hotel menyediakan promo Lebaran?',
 'Promo Lebaran diumumkan setiap bulan Februari. Silakan ikuti Instagram resmi kami atau ketik promo untuk melihat promo yang sedang berlaku.',
 'Promo', 0, NULL, '2026-03-01 02:00:00', '2026-05-01 02:00:00');

-- ---------------------------------------------------------------------------------------------
-- Knowledge base: 7 categories and their articles. The search scores keywords first, then the
-- title, then the content, so every article lists the words guests actually type.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO knowledge_categories (id, name, created_at, updated_at) VALUES
(1, 'Kamar & Suite', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(2, 'Restoran & Bar', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(3, 'Meeting & Event', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(4, 'Fasilitas', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(5, 'Lokasi & Transportasi', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(6, 'Kebijakan Hotel', '2026-11-02 04:00:00', '2026-11-02 04:00:00'),
(7, 'Promo', '2026-11-02 04:00:00', '2026-11-02 04:00:00');

INSERT IGNORE INTO knowledge_bases (id, company_id, category_id, title, content, keywords, is_active, created_at, updated_at) VALUES
(1, NULL, 1, 'Kamar Superior',
 'Superior adalah kamar 24 m² di lantai 5–6 dengan 1 queen bed, jendela besar menghadap kota, kamar mandi shower, smart TV 43 inci dengan saluran internasional, meja kerja, brankas, minibar, ketel dengan kopi dan teh, serta WiFi gratis. Kapasitas maksimal 2 orang dewasa; tidak dapat ditambah extra bed. Harga mulai Rp 850.000 per malam termasuk sarapan 2 orang, pajak dan layanan.',
 'superior, kamar superior, queen bed, kamar murah, kamar termurah, harga superior, kamar standar', 1, '2026-11-02 04:10:00', '2026-11-02 04:10:00'),
(2, NULL, 1, 'Kamar Deluxe',
 'Deluxe adalah kamar 30 m² di lantai 7, 8 dan 10 dengan 1 king bed, sofa di dekat jendela, kamar mandi dengan shower terpisah, smart TV 50 inci, mesin kopi kapsul, minibar, brankas dan WiFi gratis. Kapasitas 2 orang dewasa dan 1 anak; extra bed Rp 350.000 per malam. Harga mulai Rp 1.050.000 per malam termasuk sarapan 2 orang. Sebagian kamar Deluxe dapat dijadikan connecting room dengan Deluxe Twin.',
 'deluxe, kamar deluxe, king bed, harga deluxe, double bed, kamar keluarga kecil', 1, '2026-11-02 04:11:00', '2026-11-02 04:11:00'),
(3, NULL, 1, 'Kamar Deluxe Twin',
 'Deluxe Twin adalah kamar 30 m² di lantai 9 dengan 2 single bed (masing-masing 120 cm), cocok untuk rekan kerja, teman atau orang tua dengan anak. Fasilitas sama dengan Deluxe: shower terpisah, smart TV 50 inci, mesin kopi kapsul, minibar, brankas dan WiFi gratis. Kapasitas 2 orang dewasa; tidak dapat ditambah extra bed. Harga mulai Rp 1.100.000 per malam termasuk sarapan 2 orang.',
 'deluxe twin, twin bed, 2 kasur, dua kasur, dua tempat tidur, single bed, kamar twin, harga twin', 1, '2026-11-02 04:12:00', '2026-11-02 04:12:00'),
(4, NULL, 1, 'Kamar Executive dan Executive Lounge',
 'Executive adalah kamar 36 m² di lantai 11–12 dengan 1 king bed, area kerja luas, bathtub dan shower, jubah mandi, serta pemandangan kota. Tamu Executive mendapat akses Executive Lounge di lantai 12: sarapan privat 06.30–10.30, afternoon tea 15.00–17.00, happy hour 17.00–19.00, ruang rapat kecil gratis 2 jam per menginap, serta express check-in dan check-out. Late check-out gratis hingga 15.00. Harga mulai Rp 1.650.000 per malam.',
 'executive, kamar executive, executive lounge, lounge, happy hour, kamar bisnis, business traveller', 1, '2026-11-02 04:13:00', '2026-11-02 04:13:00'),
(5, NULL, 1, 'Junior Suite',
 'Junior Suite 48 m² di lantai 13 memiliki 1 king bed, ruang duduk terpisah dengan sofa bed, bathtub di dekat jendela, dua wastafel, smart TV di kamar dan ruang duduk, serta akses Executive Lounge. Kapasitas 2 dewasa dan 1 anak (atau 3 dewasa dengan sofa bed). Favorit untuk bulan madu; Honeymoon Package tersedia. Harga mulai Rp 2.400.000 per malam termasuk sarapan 2 orang.',
 'junior suite, suite, bathtub, bulan madu, honeymoon, kamar romantis, sofa bed', 1, '2026-11-02 04:14:00', '2026-11-02 04:14:00'),
(6, NULL, 1, 'Velmora Suite',
 'Velmora Suite 72 m² di lantai 14 terdiri dari kamar tidur king bed, ruang tamu dengan meja makan 4 kursi, pantry dengan microwave dan kulkas, kamar mandi marmer dengan bathtub dan rain shower, serta balkon menghadap Gunung Tarunga. Kapasitas hingga 4 orang dengan extra bed. Termasuk akses Executive Lounge, late check-out 15.00 dan airport transfer satu arah. Harga mulai Rp 3.800.000 per malam. Velmora Suite juga menjadi kamar pengantin dalam paket wedding.',
 'velmora suite, suite keluarga, balkon, pantry, kamar pengantin, suite mewah, view gunung', 1, '2026-11-02 04:15:00', '2026-11-02 04:15:00'),
(7, NULL, 1, 'Presidential Suite',
 'Presidential Suite 160 m² di lantai 14 adalah kamar termewah Le Velmora: 2 kamar tidur (king dan twin), ruang tamu, ruang makan 8 kursi, ruang kerja, dapur kecil, jacuzzi, serta layanan butler pribadi 24 jam. Termasuk airport transfer pulang-pergi dengan sedan premium, akses Executive Lounge, dan check-out hingga 18.00. Kapasitas 4 orang dewasa. Harga mulai Rp 8.500.000 per malam; pemesanan melalui Tim Reservasi.',
 'presidential, presidential suite, butler, jacuzzi, kamar termewah, vip, suite terbesar', 1, '2026-11-02 04:16:00', '2026-11-02 04:16:00'),
(8, NULL, 2, 'Tarunga Kitchen (All-Day Dining)',
 'Tarunga Kitchen di lantai 1 buka 06.00–22.30 dengan 180 kursi. Sarapan buffet 06.00–10.30 (akhir pekan hingga 11.00), makan siang dan makan malam à la carte masakan Nusantara dan internasional. Menu andalan: Sop Buntut Bakar, Iga Bakar Madu, Ayam Bakar Taliwang, dan Nasi Goreng Velmora. Setiap Jumat dan Sabtu malam tersedia Seafood Night buffet Rp 325.000 per orang. Dapur bersertifikat halal.',
 'tarunga kitchen, restoran, sarapan, buffet, makan siang, makan malam, seafood night, halal, kuliner', 1, '2026-11-02 04:20:00', '2026-11-02 04:20:00'),
(9, NULL, 2, 'Lumière Rooftop Lounge',
 'Lumière Rooftop Lounge di lantai 15 buka 17.00–24.00 dengan pemandangan kota dan Gunung Tarunga. Menyajikan steak dan seafood grill, tapas, mocktail serta koktail, dengan live acoustic setiap Rabu, Jumat dan Sabtu pukul 19.30. Minimum usia 18 tahun setelah pukul 21.00. Reservasi meja dianjurkan untuk akhir pekan dan wajib untuk gala dinner Malam Tahun Baru.',
 'lumiere, rooftop, lounge, bar, steak, grill, live music, mocktail, koktail, sunset, romantic dinner', 1, '2026-11-02 04:21:00', '2026-11-02 04:21:00'),
(10, NULL, 2, 'Reservasi Meja Restoran',
 'Reservasi meja Tarunga Kitchen dan Lumière Rooftop Lounge dapat dilakukan lewat WhatsApp dengan mengisi FORM RESERVASI RESTORAN (nama, tanggal, waktu, jumlah tamu, nomor WhatsApp, paket/promo; ketik 3 untuk formatnya). Setelah form diterima, kami kirimkan ketentuan konfirmasi dan pembayaran; balas 10 agar Tim Reservasi F&B mengirimkan nominal dan rekening resmi. Meja ditahan selama 1 jam dan reservasi baru tercatat setelah pembayaran diterima dan diverifikasi; tanpa pembayaran, meja dapat diberikan kepada tamu lain. Setelah transfer, kirim bukti transfer di chat ini untuk diverifikasi.',
 'reservasi meja, booking meja, pesan meja, reservasi restoran, deposit restoran, bukti transfer, form reservasi', 1, '2026-11-02 04:22:00', '2026-11-25 06:40:00'),
(11, NULL, 2, 'Room Service dan Kopi Senja Lobby Lounge',
 'Room service tersedia 24 jam melalui ekstensi 2100 dari telepon kamar; pesanan tiba dalam 30–45 menit. Pukul 23.00–06.00 tersedia menu malam terbatas (nasi goreng, mi, sandwich, sup, minuman). Kopi Senja Lobby Lounge di lantai 1 buka 08.00–22.00 menyajikan kopi single origin Nusantara, teh, pastry, dan afternoon tea set Rp 225.000 untuk 2 orang (14.00–17.00).',
 'room service, pesan makanan ke kamar, kopi senja, kopi, cafe, afternoon tea, pastry, lobby lounge', 1, '2026-11-02 04:23:00', '2026-11-02 04:23:00'),
(12, NULL, 3, 'Grand Velmora Ballroom',
 'Grand Velmora Ballroom di lantai 2 seluas 1.200 m² dengan tinggi plafon 8 meter, tanpa tiang, dapat dibagi menjadi 3 ruang. Kapasitas hingga 1.000 tamu standing, 800 theater, 500 classroom atau 600 round table. Dilengkapi LED videotron 6 x 3 meter, sound system, lampu panggung, ruang rias pengantin, dan akses loading dock untuk vendor. Parkir hingga 300 mobil.',
 'ballroom, grand velmora ballroom, kapasitas ballroom, gedung pernikahan, resepsi, konser, pameran', 1, '2026-11-02 04:30:00', '2026-11-02 04:30:00'),
(13, NULL, 3, 'Paket Meeting (MICE)',
 'Paket meeting untuk minimal 20 peserta: Half Day Rp 285.000/pax (ruang 4 jam, 1 coffee break, makan siang), Full Day Rp 375.000/pax (ruang 8 jam, 2 coffee break, makan siang), Full Board Rp 1.150.000/pax (1 malam kamar twin sharing, 3 kali makan, 2 coffee break, ruang meeting). Semua paket termasuk proyektor, layar, sound system, flipchart, alat tulis, air mineral dan WiFi. Tersedia 8 ruang meeting: Tarunga 1–6 (20–150 orang), Boardroom (12 orang) dan Sky Meeting Room lantai 15 (40 orang).',
 'meeting, paket meeting, mice, rapat, seminar, workshop, training, ruang meeting, half day, full day, fullboard', 1, '2026-11-02 04:31:00', '2026-11-02 04:31:00'),
(14, NULL, 3, 'Paket Wedding',
 'Paket wedding Le Velmora mulai Rp 185.000.000 untuk 500 tamu di Grand Velmora Ballroom: buffet internasional dan Nusantara dengan 4 gubukan, dekorasi pelaminan standar, tata cahaya dan sound, ruang rias, 1 malam Velmora Suite untuk pengantin, 2 kamar Deluxe untuk keluarga, food testing untuk 6 orang, dan diskon 15% kamar tamu undangan. Tersedia juga paket intimate wedding untuk 100 tamu di Lumière Rooftop mulai Rp 65.000.000. Konsultasi dan site inspection dengan tim Sales: 628120000300.',
 'wedding, pernikahan, nikah, resepsi, akad, intimate wedding, paket wedding, harga wedding, gedung nikah', 1, '2026-11-02 04:32:00', '2026-11-02 04:32:00'),
(15, NULL, 4, 'Kolam Renang, Fitness Center dan Kids Club',
 'Kolam renang infinity di lantai 3 (25 meter, kedalaman 1,2–1,6 m, kolam anak terpisah) buka 06.00–21.00; handuk tersedia di area kolam. Velmora Fitness Center buka 24 jam untuk tamu menginap dengan treadmill, sepeda statis, beban bebas, serta kelas yoga gratis setiap Sabtu dan Minggu pukul 07.00. Kids Club untuk usia 4–12 tahun buka 09.00–18.00 dengan aktivitas mewarnai, permainan dan film; gratis untuk tamu menginap.',
 'kolam renang, renang, swimming pool, pool, gym, fitness, yoga, kids club, anak-anak, bermain', 1, '2026-11-02 04:40:00', '2026-11-02 04:40:00'),
(16, NULL, 4, 'Sari Velmora Spa',
 'Sari Velmora Spa di lantai 3 buka 10.00–22.00. Pilihan perawatan: pijat tradisional Tarunga 60 menit Rp 350.000, pijat aromaterapi 90 menit Rp 480.000, refleksi kaki 45 menit Rp 225.000, dan couple spa 90 menit Rp 900.000. Tamu menginap mendapat diskon 15%. Reservasi minimal 2 jam sebelumnya melalui ekstensi 3300 atau Front Office.',
 'spa, pijat, massage, refleksi, creambath, couple spa, perawatan, relaksasi', 1, '2026-11-02 04:41:00', '2026-11-02 04:41:00'),
(17, NULL, 4, 'Layanan Umum Hotel',
 'Le Velmora menyediakan WiFi gratis di seluruh area, parkir basement untuk 250 mobil, valet 24 jam, laundry dan dry cleaning, penitipan bagasi gratis, concierge untuk tur dan tiket, business center di lantai 1 (cetak, fotokopi, pindai), mushola di lantai 1 dan lantai 2, penukaran mata uang terbatas di Front Office, serta kursi roda dan kamar ramah disabilitas di lantai 5.',
 'wifi, laundry, penitipan koper, bagasi, concierge, business center, mushola, tempat ibadah, disabilitas, kursi roda', 1, '2026-11-02 04:42:00', '2026-11-02 04:42:00'),
(18, NULL, 5, 'Alamat dan Akses ke Hotel',
 'Le Velmora Hotel & Convention Tarunga beralamat di Jl. Raya Tarunga No. 88, Kota Tarunga, di pusat bisnis kota dan bersebelahan dengan Tarunga Grand Mall. Dari Stasiun Tarunga sekitar 10 menit berkendara (4 km), dari Bandara Internasional Tarunga sekitar 35 menit (22 km) melalui tol Tarunga Lingkar Utara keluar di gerbang Tarunga Kota. Pintu masuk kendaraan dari Jl. Raya Tarunga; drop-off bus di sisi timur hotel.',
 'alamat, lokasi, arah, rute, peta, maps, jarak bandara, jarak stasiun, dekat mall, cara ke hotel', 1, '2026-11-02 04:50:00', '2026-11-02 04:50:00'),
(19, NULL, 5, 'Transportasi: Shuttle, Bandara dan Taksi',
 'Shuttle gratis hotel ke Stasiun Tarunga dan Tarunga Grand Mall berangkat setiap jam dari lobi pukul 08.00–21.00. Penjemputan atau pengantaran bandara Rp 350.000 per mobil sekali jalan (maksimal 4 orang) atau Rp 550.000 per van (maksimal 8 orang), dipesan minimal 24 jam sebelumnya. Taksi resmi dan taksi online tersedia di lobi 24 jam; sewa mobil dengan sopir mulai Rp 850.000 per 10 jam dapat dipesan melalui concierge.',
 'shuttle, antar jemput, jemput bandara, airport transfer, taksi, sewa mobil, transportasi, stasiun', 1, '2026-11-02 04:51:00', '2026-11-02 04:51:00'),
(20, NULL, 5, 'Wisata dan Kuliner di Sekitar Hotel',
 'Rekomendasi di sekitar hotel: Tarunga Grand Mall (5 menit jalan kaki), Alun-Alun Kota Tarunga dan Masjid Agung (10 menit), Pasar Kuliner Malam Jalan Kenari untuk sate maranggi dan bandrek (15 menit, buka 17.00–23.00), Museum Kereta Api Tarunga (15 menit), Kebun Teh Lereng Tarunga (45 menit) dan Air Terjun Curug Velmora (1 jam). Oleh-oleh khas: dodol susu dan keripik talas di Pusat Oleh-Oleh Kenari. Concierge dapat mengatur tur setengah hari mulai Rp 450.000 per mobil.',
 'wisata, tempat wisata, kuliner, oleh-oleh, jalan-jalan, tur, mall, museum, kebun teh, air terjun', 1, '2026-11-02 04:52:00', '2026-11-02 04:52:00'),
(21, NULL, 6, 'Check-in, Check-out dan Deposit',
 'Check-in mulai pukul 14.00 dan check-out paling lambat pukul 12.00 WIB. Saat check-in tamu wajib menunjukkan KTP atau paspor dan membayar deposit Rp 500.000 per kamar (tunai atau otorisasi kartu). Usia minimal pemesan 18 tahun. Early check-in sebelum 10.00 dikenakan 50% harga kamar; late check-out hingga 18.00 dikenakan 50%, setelah 18.00 dikenakan harga penuh 1 malam.',
 'check in, check out, checkin, checkout, deposit, ktp, identitas, early check in, late check out', 1, '2026-11-02 05:00:00', '2026-11-02 05:00:00'),
(22, NULL, 6, 'Pembatalan, Perubahan dan No-Show',
 'Reservasi dengan tarif fleksibel dapat dibatalkan atau diubah tanpa biaya hingga 24 jam sebelum tanggal kedatangan (pukul 14.00 WIB). Pembatalan kurang dari 24 jam atau no-show dikenakan biaya 1 malam. Tarif promo non-refundable, Early Bird dan paket tidak dapat dibatalkan atau dikembalikan, namun tanggal dapat diubah satu kali paling lambat 7 hari sebelum kedatangan. Pengembalian dana diproses 7–14 hari kerja.',
 'pembatalan, batal, cancel, refund, reschedule, ubah tanggal, no show, non refundable', 1, '2026-11-02 05:01:00', '2026-11-02 05:01:00'),
(23, NULL, 6, 'Aturan Menginap: Rokok, Hewan dan Tamu Kunjungan',
 'Seluruh kamar dan ruang dalam hotel bebas asap rokok termasuk vape; pelanggaran dikenakan denda Rp 1.500.000. Hewan peliharaan tidak diizinkan kecuali anjing pemandu. Tamu kunjungan diterima di lobi dan restoran; tamu yang ikut menginap wajib didaftarkan di Front Office. Jam tenang pukul 22.00–07.00. Durian dan makanan berbau tajam tidak boleh dibawa ke kamar.',
 'merokok, rokok, vape, hewan peliharaan, kucing, anjing, tamu kunjungan, aturan, durian', 1, '2026-11-02 05:02:00', '2026-11-02 05:02:00'),
(24, NULL, 7, 'Weekend Staycation dan Early Bird',
 'Weekend Staycation (Jumat–Minggu, berlaku hingga 28 Februari 2027): kamar Deluxe, sarapan 2 orang, late check-out 15.00 dan voucher Kopi Senja Rp 100.000, harga Rp 1.150.000 per malam. Early Bird: hemat 20% untuk semua tipe kamar bila dipesan minimal 30 hari sebelum kedatangan melalui website resmi; tarif non-refundable. Promo tidak dapat digabung dengan promo lain.',
 'promo, staycation, weekend, early bird, diskon, hemat, penawaran, harga promo', 1, '2026-12-01 03:00:00', '2026-12-01 03:00:00'),
(25, NULL, 7, 'Honeymoon Package dan Malam Tahun Baru',
 'Honeymoon Package: 2 malam Junior Suite, dekorasi kamar bunga dan kue, romantic dinner 4 hidangan di Lumière Rooftop, couple spa 60 menit dan late check-out 15.00, seharga Rp 6.500.000. Gala Dinner Malam Tahun Baru 31 Desember di Lumière Rooftop Lounge: buffet premium, live band dan kembang api, Rp 1.250.000 per orang (anak 6–12 tahun Rp 625.000); reservasi meja wajib dengan deposit.',
 'honeymoon, bulan madu, tahun baru, new year, gala dinner, malam tahun baru, romantic, paket pasangan', 1, '2026-12-01 03:05:00', '2026-12-01 03:05:00'),
(26, NULL, 7, 'Promo Ramadan 2026 (arsip)',
 'Paket buka puasa Ramadan 2026 di Tarunga Kitchen Rp 198.000 per orang. Promo ini sudah berakhir.',
 'ramadan, buka puasa, bukber, takjil', 0, '2026-02-10 03:00:00', '2026-04-01 03:00:00'),
(27, NULL, 1, 'Ketersediaan dan Cara Reservasi Kamar',
 'Ketersediaan kamar berubah setiap saat dan hanya dapat dipastikan oleh sistem reservasi hotel. Cek dan pesan melalui website resmi (harga terbaik, konfirmasi instan) atau melalui Tim Reservasi: WhatsApp 628120000200 atau telepon hotel 628120000100 (24 jam). Untuk akhir pekan, libur panjang, Natal dan Tahun Baru disarankan memesan minimal 2 minggu sebelumnya. Reservasi dijamin dengan kartu kredit atau pembayaran penuh, dan konfirmasi dikirim melalui email dan WhatsApp.',
 'ketersediaan, kamar kosong, kamar tersedia, masih ada kamar, kamar penuh, full booked, reservasi kamar, booking kamar, cara booking', 1, '2026-11-04 02:10:00', '2026-11-04 02:10:00');

-- ---------------------------------------------------------------------------------------------
-- Master data: hotels, the seven room types of the hotel, and rooms. Text columns are never NULL
-- (the admin endpoints cannot read such rows); timestamps are UTC.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO hotels (id, uuid, name, slug, address, city, province, phone, email, description, star_rating, active, deleted_at, created_at, updated_at) VALUES
(1, '27d8f8a4-d947-46b4-874c-63aad1cd10fd', 'Le Velmora Hotel & Convention Tarunga', 'le-velmora-hotel--convention-tarunga',
 'Jl. Raya Tarunga No. 88', 'Tarunga', 'Jawa Barat', '628120000100', 'info@levelmora-tarunga.example',
 'Hotel bintang 4 dengan 122 kamar dan suite, Grand Velmora Ballroom berkapasitas 1.000 tamu, 8 ruang meeting, kolam renang infinity, spa dan Lumière Rooftop Lounge, di pusat bisnis Kota Tarunga bersebelahan dengan Tarunga Grand Mall.',
 4, 1, NULL, '2026-11-02 01:00:00', '2026-11-02 01:00:00'),
(2, '8515c125-c5f8-48a2-99a9-72209958eb8f', 'Le Velmora Express Stasiun Tarunga', 'le-velmora-express-stasiun-tarunga',
 'Jl. Stasiun Timur No. 12', 'Tarunga', 'Jawa Barat', '628120000150', 'express@levelmora-tarunga.example',
 'Hotel bisnis bintang 3 dengan 16 kamar Superior dan Deluxe, 2 menit berjalan kaki dari Stasiun Tarunga; sarapan disajikan di kafe lobi.',
 3, 1, NULL, '2026-11-02 01:05:00', '2026-11-02 01:05:00'),
(3, '59aedb99-9de7-4ef7-9b63-b62b3f768e48', 'Velmora Guest House Kenari', 'velmora-guest-house-kenari',
 'Jl. Kenari No. 7', 'Tarunga', 'Jawa Barat', '628120000160', 'kenari@levelmora-tarunga.example',
 'Wisma tamu yang ditutup pada Oktober 2026 dan dihapus dari master data.',
 2, 0, '2026-10-31 10:00:00', '2026-01-15 01:00:00', '2026-10-31 10:00:00');

INSERT IGNORE INTO room_types (id, uuid, name, description, base_price, capacity, amenities, active, deleted_at, created_at, updated_at) VALUES
(1, '5d5ab020-049b-48d1-90d0-a7a80e2589d9', 'Superior',
 'Kamar 24 m² dengan 1 queen bed dan pemandangan kota, lantai 5–6.',
 850000.00, 2, 'Queen bed, shower, smart TV 43", meja kerja, brankas, minibar, ketel kopi & teh, WiFi gratis', 1, NULL, '2026-11-02 01:10:00', '2026-11-02 01:10:00'),
(2, '13012ce6-48f4-4c2a-a9d1-523e913a46c6', 'Deluxe',
 'Kamar 30 m² dengan 1 king bed dan sofa di dekat jendela, lantai 7, 8 dan 10.',
 1050000.00, 3, 'King bed, shower terpisah, smart TV 50", mesin kopi kapsul, minibar, brankas, WiFi gratis, extra bed tersedia', 1, NULL, '2026-11-02 01:11:00', '2026-11-02 01:11:00'),
(3, 'bb6bf704-d979-4348-a297-f9bfafcdb949', 'Deluxe Twin',
 'Kamar 30 m² dengan 2 single bed, lantai 9; dapat dijadikan connecting room.',
 1100000.00, 2, '2 single bed, shower terpisah, smart TV 50", mesin kopi kapsul, minibar, brankas, WiFi gratis', 1, NULL, '2026-11-02 01:12:00', '2026-11-02 01:12:00'),
(4, '3e3e2ca5-c2e3-42ea-9838-67b86c78ffc1', 'Executive',
 'Kamar 36 m² dengan 1 king bed di lantai 11–12, termasuk akses Executive Lounge.',
 1650000.00, 2, 'King bed, bathtub & shower, jubah mandi, area kerja, akses Executive Lounge, late check-out 15.00, WiFi gratis', 1, NULL, '2026-11-02 01:13:00', '2026-11-02 01:13:00'),
(5, '5e4bd793-86c3-4780-9e01-0d240dfafadb', 'Junior Suite',
 'Suite 48 m² dengan ruang duduk terpisah dan bathtub, lantai 13.',
 2400000.00, 3, 'King bed, sofa bed, bathtub, 2 wastafel, 2 smart TV, akses Executive Lounge, WiFi gratis', 1, NULL, '2026-11-02 01:14:00', '2026-11-02 01:14:00'),
(6, 'd110a730-4faf-474d-909c-3b49447e7dc0', 'Velmora Suite',
 'Suite 72 m² dengan ruang tamu, pantry dan balkon menghadap Gunung Tarunga, lantai 14.',
 3800000.00, 4, 'King bed, ruang tamu, meja makan 4 kursi, pantry, bathtub & rain shower, balkon, akses Executive Lounge, airport transfer satu arah', 1, NULL, '2026-11-02 01:15:00', '2026-11-02 01:15:00'),
(7, '565a1bbb-c53e-48ee-84be-6adada330e2d', 'Presidential Suite',
 'Suite 160 m² dengan 2 kamar tidur, ruang makan 8 kursi dan butler pribadi, lantai 14.',
 8500000.00, 4, '2 kamar tidur, ruang tamu, ruang makan, ruang kerja, dapur kecil, jacuzzi, butler 24 jam, airport transfer pulang-pergi', 1, NULL, '2026-11-02 01:16:00', '2026-11-02 01:16:00');

-- Rooms: 122 in the main hotel (no 4th floor; suites on 13-14), 16 in the express hotel, and one
-- soft-deleted room. Status is one of available, occupied, maintenance, out_of_order.
INSERT IGNORE INTO rooms (id, uuid, hotel_id, room_type_id, number, floor, status, notes, active, deleted_at, created_at, updated_at) VALUES
(1, '864a6406-8357-4c83-848b-88da7c314056', 1, 1, '501', 5, 'occupied', 'Kamar ramah disabilitas (pintu lebar, kamar mandi dengan pegangan)', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(2, '22415029-ec10-4b7c-a28b-2fc28871edcf', 1, 1, '502', 5, 'available', 'Kamar ramah disabilitas (pintu lebar, kamar mandi dengan pegangan)', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(3, '42268aa9-8c84-4494-90ee-75afd7bc0936', 1, 1, '503', 5, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(4, 'b69936f4-3fa7-45ed-8b96-ce7f48472f86', 1, 1, '504', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(5, '9562dafa-875a-48ae-a7ae-ed9b1bf4362c', 1, 1, '505', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(6, '90f9e350-7b45-4ac1-8b45-dd606966a7e1', 1, 1, '506', 5, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(7, '4896f6ef-c197-48b8-943d-bc0f72ca0f4a', 1, 1, '507', 5, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(8, '92efa26a-f8bc-4a40-b231-24300f4020d5', 1, 1, '508', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(9, 'ae4bc831-63dd-43aa-b635-c995b5780129', 1, 1, '509', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(10, 'e27bb5f3-5d0f-40ad-b1b1-be0beaaaa366', 1, 1, '510', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(11, 'f3662ea2-8e3e-4395-ba0d-0bb86bff7099', 1, 1, '511', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(12, '2ffe2da6-3cc1-4f72-a4ae-0d7138e7e6ea', 1, 1, '512', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(13, '1ce24568-7e63-4623-be64-d2396f783d76', 1, 1, '513', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(14, '12e8bf89-f947-4939-b69a-869faec7f32b', 1, 1, '514', 5, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(15, 'b2afb984-456a-48b4-b1f6-d5e5593afeae', 1, 1, '515', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(16, 'd62bc97d-7d8b-427e-963f-d35b435d6f13', 1, 1, '516', 5, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(17, 'c22ac2fb-087a-46b3-b642-b019fec18a79', 1, 1, '601', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(18, '686b677e-cee6-4825-8f2a-109fddec2087', 1, 1, '602', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(19, '2c9dce5d-472e-4363-92c9-abf784881356', 1, 1, '603', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(20, '17de6529-4eb2-4f14-b488-c0b05babaf99', 1, 1, '604', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(21, 'e8bd02b3-0a4a-4e90-b8b9-a63774a926bb', 1, 1, '605', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(22, 'e172eba8-ac74-4dfc-a3cd-d18d49ed8525', 1, 1, '606', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(23, 'bf568f56-5c88-4bab-af26-6afa71cdee41', 1, 1, '607', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(24, '98cad095-6568-44bc-acf2-789cfbd09eb5', 1, 1, '608', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(25, '0c227ff6-a69e-418c-af66-b8acfcc66262', 1, 1, '609', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(26, 'a8e5e90a-b47b-4ef4-acf5-c5a437618f1e', 1, 1, '610', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(27, '29f9f03f-9225-4010-b852-5dc43f2f7af8', 1, 1, '611', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(28, 'bd7ae7d5-ce24-4146-97d8-ee05637c797c', 1, 1, '612', 6, 'maintenance', 'AC diganti, selesai 16 Desember', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(29, 'ed391a1a-1956-47aa-a80c-a20ab2495570', 1, 1, '613', 6, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(30, '9752dcdd-da07-4906-a66a-a696e23e3496', 1, 1, '614', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(31, '9bd7ae43-27ee-4438-83a1-c2a540512286', 1, 1, '615', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(32, '6ac3686c-e105-43ee-8b01-94aac3952329', 1, 1, '616', 6, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(33, '33702e9a-58a2-4c82-8567-301a7ae733cd', 1, 2, '701', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(34, '9b5da6cf-8640-4f77-9591-802a02f51b8d', 1, 2, '702', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(35, 'd7e4d3b8-0698-425a-99ff-3e4eb31305e8', 1, 2, '703', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(36, 'c302a29d-74c5-43ea-94e1-5445dd5d0e98', 1, 2, '704', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(37, '8963dfb8-735d-4fc1-8031-4506646bbac1', 1, 2, '705', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(38, 'd42640f5-d860-491b-bf2b-154a5811df4b', 1, 2, '706', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(39, '39eadbca-41d9-43ae-bf18-e7cacabfdbde', 1, 2, '707', 7, 'occupied', 'Connecting room dengan 708', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(40, 'e613af95-12ec-4d40-b05c-20705461bba6', 1, 2, '708', 7, 'occupied', 'Connecting room dengan 707', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(41, 'a1603ac3-90b9-4045-9854-5bb0a6cf345f', 1, 2, '709', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(42, '11717454-9ef5-4f83-8239-801c1e154031', 1, 2, '710', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(43, '603e5564-5ba8-4fef-9184-5ea0d1625c27', 1, 2, '711', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(44, 'e8b32ddd-62b4-4d23-95ba-fec7dc45e3e3', 1, 2, '712', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(45, '308cb059-71cb-4969-8432-f167fef6700f', 1, 2, '713', 7, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(46, '092431f1-3173-48c0-97af-1e3abfaa5f05', 1, 2, '714', 7, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(47, 'efc947b3-06f9-4af6-ab85-5d2dca8dcd36', 1, 2, '801', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(48, '2c51e034-9517-4f2c-aa87-76248515bb29', 1, 2, '802', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(49, '91df5130-55e5-46e5-a07f-a3b8150fb7ee', 1, 2, '803', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(50, 'b1ef726e-f7e3-4365-bdbd-50663cc80668', 1, 2, '804', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(51, 'c5b9a73a-5efd-47a8-b412-ea454a2b285c', 1, 2, '805', 8, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(52, '5eb29c9d-2bda-4bfb-93aa-9ba087268f61', 1, 2, '806', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(53, '03486e62-5169-4e67-b8d9-1860afdadbc7', 1, 2, '807', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(54, '7d012425-a76a-40ac-9e5d-a73bf4f22f32', 1, 2, '808', 8, 'maintenance', 'Perbaikan keran wastafel', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(55, 'a8c79ee7-0a30-41f7-b2dc-cf8139098832', 1, 2, '809', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(56, '8752d4cc-654a-4a5b-8eea-9579968a5815', 1, 2, '810', 8, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(57, 'a2b66d82-a357-478c-aa20-e1baaead1c4a', 1, 2, '811', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(58, 'fb142739-72dc-4f63-a8f6-05050ad16549', 1, 2, '812', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(59, '3ceaa6e8-6643-4f1c-825f-73bb4a72f7b2', 1, 2, '813', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(60, 'c82aac44-7399-4caa-a9b7-e749baebabd4', 1, 2, '814', 8, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(61, '22ce4115-60d6-44da-bb23-45395a79a15c', 1, 3, '901', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(62, '95514341-f6ee-4fd2-a49a-76f05eec0df2', 1, 3, '902', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(63, 'be318846-9e0e-440c-9f0f-a668b6adba9e', 1, 3, '903', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(64, 'd17da393-8b92-4116-9e3c-147fc79ac01e', 1, 3, '904', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(65, '125ab8da-4798-4ab4-a87b-7beda3b6263e', 1, 3, '905', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(66, 'd76c74da-c809-4229-9e16-ad7de66bbd08', 1, 3, '906', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(67, '84c17a59-eed2-4484-9fcf-2ab3b701e78d', 1, 3, '907', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(68, '3c9e1208-26ae-43ec-b630-d7000fabe280', 1, 3, '908', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(69, 'd82354bb-c195-4ae2-a288-7dc21d0b53b6', 1, 3, '909', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(70, '107bca9c-d968-4354-b94e-8f8ef05f0b01', 1, 3, '910', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(71, '45139f21-b722-4572-ba99-1355a9a2e0d2', 1, 3, '911', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(72, '85264e98-3d57-41fa-ae71-b9e4caedcf2d', 1, 3, '912', 9, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(73, '2dbab212-f90c-4608-accf-49647415411e', 1, 3, '913', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(74, '1d6a6baf-5026-4945-85a0-3369de6d3c72', 1, 3, '914', 9, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(75, '75c156fa-d216-4d5e-b180-026b35332faf', 1, 2, '1001', 10, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(76, '8a9bc66f-571b-4772-b168-2a1932f54d19', 1, 2, '1002', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(77, '1612f4af-d8d1-402e-b69a-ea4cd0ff97a3', 1, 2, '1003', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(78, 'fd242b2d-469b-434a-a93c-e719d2ce16f1', 1, 2, '1004', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(79, 'd2ec406f-394a-4e3a-892f-320ec414bb61', 1, 2, '1005', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(80, '489e41aa-d33c-42f0-b2a4-813146d6ddb9', 1, 2, '1006', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(81, '5f429140-0801-44e2-9504-a5c24da972b7', 1, 2, '1007', 10, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(82, '0f0507b2-c08b-445d-a580-d4100eaba164', 1, 2, '1008', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(83, 'f81bb05b-5ffa-47a6-9b48-5b31d453c3af', 1, 2, '1009', 10, 'out_of_order', 'Renovasi kamar mandi hingga akhir Desember', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(84, '51154fc4-0550-4892-8a67-c8fab0987843', 1, 2, '1010', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(85, '6b3d6e66-1a88-4e1a-824f-f32a22282d14', 1, 2, '1011', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(86, '84fe3472-0b5d-4d07-b80c-a365b5257e13', 1, 2, '1012', 10, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(87, '74c4cab0-3b5a-4cef-b1ea-53c104c6585b', 1, 2, '1013', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(88, 'e223867e-0b14-4809-a09d-13af7733d48e', 1, 2, '1014', 10, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(89, '5bd22bce-6765-48ff-85e0-c61c29c377bf', 1, 4, '1101', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(90, 'aa894806-c16a-4101-a266-6a323d8021ab', 1, 4, '1102', 11, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(91, '20c8c210-38b0-4f46-9a01-3643ee4de006', 1, 4, '1103', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(92, '948aceb6-a94a-4e03-be8b-fa23b5e8e679', 1, 4, '1104', 11, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(93, '9246fb68-f76a-4d76-81aa-1a7ec8d38a29', 1, 4, '1105', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(94, '4994e8a5-9f7b-4e31-8e7e-815a96e656d3', 1, 4, '1106', 11, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(95, '80fe4a4a-c6cb-4d48-979b-bf631dcd9499', 1, 4, '1107', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(96, 'f3bedcae-cc5e-45fa-8b5e-0b331770b62d', 1, 4, '1108', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(97, '763f7a4d-8311-4b61-90f6-cfd1f3115e80', 1, 4, '1109', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(98, '517aca79-cf33-4116-933a-2f790d2e5daa', 1, 4, '1110', 11, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(99, '305a2fbe-31cb-4577-a1e6-06d3189eb802', 1, 4, '1111', 11, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(100, 'f8ad61d3-1321-4146-9a76-a86540d966be', 1, 4, '1112', 11, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(101, 'a37fc6a1-e50c-4ab5-a923-001d7208c682', 1, 4, '1201', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(102, '43407dbe-7ecd-4394-a4ca-81569e69bd20', 1, 4, '1202', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(103, '38a5778a-bc43-4d3e-b6e0-2ece6ae8ae2e', 1, 4, '1203', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(104, '8df42980-7e4e-41e2-a760-ae0361c9db35', 1, 4, '1204', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(105, '12a9b9e6-bd1b-45c9-9702-161628e76230', 1, 4, '1205', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(106, '0777ee2a-c5b0-4c2a-9ac7-7c70b3863313', 1, 4, '1206', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(107, 'f752b4d8-659e-4c1b-a02f-08c376b4d979', 1, 4, '1207', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(108, '00c494ee-e660-481c-8d38-52c2e57bf9e7', 1, 4, '1208', 12, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(109, 'bf8a5bc5-b404-4c92-8c6d-b8ead3c9b441', 1, 4, '1209', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(110, '9df55490-a395-4885-b7e6-c8d35977e749', 1, 4, '1210', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(111, '3c564b17-7755-40fc-ac2c-2451873f6a23', 1, 4, '1211', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(112, '45d0405e-9fb4-4240-8ba6-2d67636914d1', 1, 4, '1212', 12, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(113, '851c1053-0fe4-4f93-afb3-c7b12a51d907', 1, 5, '1301', 13, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(114, '2fed78df-6402-431b-88bb-062dfc147b4c', 1, 5, '1302', 13, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(115, '670c8001-018b-4d37-aa26-de2b3914bc70', 1, 5, '1303', 13, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(116, '53b533b4-ce5b-4b3d-8705-3f0edcb26b4a', 1, 5, '1304', 13, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(117, '5fd4a2b3-ce4c-44ba-a0b3-e7a0c8adbde5', 1, 5, '1305', 13, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(118, 'c0e9d1e8-08d6-4fcc-8d31-675d34fd23a3', 1, 5, '1306', 13, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(119, '5978a9de-df99-4375-b33d-0befef40e17d', 1, 6, '1401', 14, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(120, '03bdeda8-e0b9-4340-be7a-256e3cf2faab', 1, 6, '1402', 14, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(121, 'e3a70715-6846-42be-ad1f-35d825457f91', 1, 6, '1403', 14, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(122, 'fff30d46-9e33-4c3c-ae63-4c011dc4fb96', 1, 7, '1405', 14, 'available', 'Presidential Suite, butler siaga 24 jam', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(123, '8a6edb14-bc9b-4c3d-a8f3-9703d1d84e6c', 2, 1, '201', 2, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(124, '0744c821-2cc4-4041-8ae5-d1749ec4c17c', 2, 1, '202', 2, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(125, '875e17ed-afc6-499f-9cad-3f4e0ee06e4a', 2, 1, '203', 2, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(126, '0615ee1e-4d42-44e8-8bcb-96bf1ef7e479', 2, 1, '204', 2, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(127, '2963220f-51e6-4db9-96d0-52eb3d796905', 2, 1, '205', 2, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(128, 'd375b139-4675-46f1-8bb3-a0fa50a6c792', 2, 1, '206', 2, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(129, 'ae17acf4-4ce3-4ec0-81f8-ab2ef0d04d27', 2, 1, '207', 2, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(130, '37cfd22e-1474-4d76-a5cf-89f7fc85f65a', 2, 1, '208', 2, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(131, '6fc0f96f-e758-4b76-9e97-767c6ac6dba9', 2, 2, '301', 3, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(132, '0dfe2dd5-e6dd-4b5e-9e75-207eccfbe413', 2, 2, '302', 3, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(133, '55e5c93b-5bf4-48fd-bc8e-f46ea02db1fb', 2, 2, '303', 3, 'maintenance', 'Pengecatan ulang dinding', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(134, 'abcd7fdc-59c7-4a3f-83a1-036f5d9f7564', 2, 2, '304', 3, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(135, 'abab1419-4f62-41b9-8276-5993f8c01a65', 2, 2, '305', 3, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(136, 'f6814c78-2099-4f03-b43b-25ceb953c87d', 2, 2, '306', 3, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(137, 'b9464ab7-4122-428c-a7c0-e68b5eeff1fc', 2, 2, '307', 3, 'occupied', '', 1, NULL, '2026-11-02 01:30:00', '2026-12-15 01:00:00'),
(138, '80719922-a918-4154-b87a-6d43d5074a35', 2, 2, '308', 3, 'available', '', 1, NULL, '2026-11-02 01:30:00', '2026-11-02 01:30:00'),
(139, 'b643f923-c9dc-4c09-be8c-67263f840f85', 1, 1, '517', 5, 'out_of_order', 'Dijadikan gudang linen', 0, '2026-11-20 03:00:00', '2026-11-02 01:30:00', '2026-11-20 03:00:00');

-- ---------------------------------------------------------------------------------------------
-- Guests with history. Rina and Budi last wrote more than 48 hours ago, so their next message
-- gets the welcome menu again; Budi is VIP; Siti's history shows a restaurant form, option 10,
-- a transfer receipt (image) and the staff reply; Dewi wrote outside working hours back when the
-- schedule was on and was answered by the queue dispatcher the next morning.
-- Roles: user (guest), model (bot), guest_services (staff on the hotel's own account).
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO crm_leads (id, company_id, phone_number, name, visit_count, favorite_room, last_interaction_at, is_vip, created_at, updated_at) VALUES
(1, NULL, '628120001001', 'Rina Kartika', 3, 'Deluxe', '2026-12-10 12:08:00', 0, '2026-06-14 03:12:00', '2026-12-10 12:08:00'),
(2, NULL, '628120001002', 'Budi Santoso', 7, 'Executive', '2026-12-11 03:31:00', 1, '2025-09-02 02:40:00', '2026-12-11 04:05:00'),
(3, NULL, '628120001003', 'Dewi Lestari', 1, NULL, '2026-11-29 01:01:12', 0, '2026-11-28 15:40:05', '2026-11-29 01:01:12'),
(4, NULL, '628120001004', 'Andreas Wijaya', 2, 'Junior Suite', '2026-12-13 07:06:00', 0, '2026-10-03 08:00:00', '2026-12-13 07:06:00'),
(5, NULL, '628120001005', 'Siti Rahmawati', 1, NULL, '2026-12-14 09:30:02', 0, '2026-12-14 09:30:00', '2026-12-14 10:02:00');

INSERT IGNORE INTO crm_customer_histories (id, crm_lead_id, role, message, media_url, media_type, interaction_at, created_at, updated_at) VALUES
(1, 1, 'user', 'Kamar deluxe bisa untuk 2 dewasa dan 1 anak umur 5 tahun?', NULL, NULL, '2026-12-10 12:05:00', '2026-12-10 12:05:00', '2026-12-10 12:05:00'),
(2, 1, 'model', 'Bisa, Bapak/Ibu Rina 😊 Kamar Deluxe (30 m², king bed) dapat ditempati 2 orang dewasa dan 1 anak. Anak di bawah 6 tahun menginap dan sarapan gratis bila tidur bersama orang tua tanpa extra bed. Bila ingin extra bed, biayanya Rp 350.000 per malam termasuk sarapan 1 orang. Harga Deluxe mulai Rp 1.050.000 per malam termasuk sarapan 2 orang.', NULL, NULL, '2026-12-10 12:05:09', '2026-12-10 12:05:09', '2026-12-10 12:05:09'),
(3, 1, 'user', 'Oke terima kasih, nanti saya booking lewat website ya', NULL, NULL, '2026-12-10 12:08:00', '2026-12-10 12:08:00', '2026-12-10 12:08:00'),
(4, 1, 'model', 'Sama-sama, Bapak/Ibu Rina 🙏 Pemesanan di website resmi kami sudah mendapat harga terbaik. Bila butuh bantuan, ketik *1* untuk info reservasi atau *0* untuk menu utama. Sampai jumpa di Le Velmora! ✨', NULL, NULL, '2026-12-10 12:08:06', '2026-12-10 12:08:06', '2026-12-10 12:08:06'),

(5, 2, 'user', 'Selamat pagi, saya Budi dari PT Sinar Tarunga. Kami minta corporate rate untuk sekitar 15 kamar per bulan', NULL, NULL, '2026-12-11 03:30:00', '2026-12-11 03:30:00', '2026-12-11 03:30:00'),
(6, 2, 'model', 'Terima kasih atas minat Bapak/Ibu bekerja sama dengan Le Velmora Hotel & Convention Tarunga 🤝

Permintaan penawaran grup/korporat sudah kami teruskan ke tim *Sales & Marketing*. Agar penawaran dapat segera kami siapkan, mohon informasikan:
• Nama perusahaan / instansi
• Perkiraan jumlah kamar atau peserta
• Periode menginap atau tanggal acara

Tim kami akan membalas di chat ini pada jam kerja (Senin–Sabtu, 08.00–17.00).', NULL, NULL, '2026-12-11 03:30:02', '2026-12-11 03:30:02', '2026-12-11 03:30:02'),
(7, 2, 'guest_services', 'Selamat pagi Pak Budi, saya Maya dari Sales Le Velmora. Untuk 15 kamar per bulan kami bisa berikan corporate rate Executive Rp 1.350.000 nett termasuk sarapan 2 orang dan akses Executive Lounge. Penawaran resmi saya kirim ke email Bapak hari ini ya.', NULL, NULL, '2026-12-11 03:41:00', '2026-12-11 03:41:00', '2026-12-11 03:41:00'),
(8, 2, 'user', 'Baik Bu Maya, ditunggu penawarannya. Terima kasih', NULL, NULL, '2026-12-11 03:52:00', '2026-12-11 03:52:00', '2026-12-11 03:52:00'),
(9, 2, 'guest_services', 'Sama-sama Pak Budi, penawaran sudah terkirim ke email Bapak 🙏 Bila ada pertanyaan, silakan hubungi saya di 628120000300.', NULL, NULL, '2026-12-11 04:05:00', '2026-12-11 04:05:00', '2026-12-11 04:05:00'),

(10, 3, 'user', 'Malam kak, kolam renang buka sampai jam berapa ya? Besok mau berenang sama anak', NULL, NULL, '2026-11-28 15:40:05', '2026-11-28 15:40:05', '2026-11-28 15:40:05'),
(11, 3, 'model', 'Halo Kak Dewi, terima kasih telah menghubungi Le Velmora Hotel & Convention Tarunga 🏨

Mohon maaf, saat ini layanan chat kami sedang berada di luar jam operasional (buka pukul 08:00 - 22:00 WIB).

Pesan Anda sudah kami catat dan akan dibalas oleh tim kami begitu layanan chat dibuka kembali pukul 08:00 WIB. Untuk keperluan mendesak selama menginap, silakan hubungi Front Office melalui telepon kamar (ekstensi 0) yang siaga 24 jam. Terima kasih atas pengertiannya! 🙏✨', NULL, NULL, '2026-11-28 15:40:08', '2026-11-28 15:40:08', '2026-11-28 15:40:08'),
(12, 3, 'user', 'Halo! Anda adalah asisten virtual Le Velmora Hotel. Jam operasional hotel baru saja buka. Tamu bernama Dewi mengirimkan pesan berikut saat hotel sedang di luar jam kerja:

- Malam kak, kolam renang buka sampai jam berapa ya? Besok mau berenang sama anak

Buatlah 1 balasan ramah, hangat, dan profesional yang menyapa tamu dan menjawab seluruh pertanyaannya di atas secara komprehensif.', NULL, NULL, '2026-11-29 01:01:05', '2026-11-29 01:01:05', '2026-11-29 01:01:05'),
(13, 3, 'model', 'Selamat pagi Kak Dewi! 🌅 Terima kasih sudah menunggu. Kolam renang infinity kami di lantai 3 buka setiap hari pukul 06.00–21.00 WIB, dan tersedia kolam anak yang terpisah, jadi aman untuk berenang bersama si kecil. Handuk sudah disediakan di area kolam. Anak di bawah 12 tahun wajib didampingi orang dewasa ya, Kak. Selamat berenang! 😊', NULL, NULL, '2026-11-29 01:01:12', '2026-11-29 01:01:12', '2026-11-29 01:01:12'),

(14, 4, 'user', 'Mau tanya paket honeymoon yang di junior suite isinya apa saja?', NULL, NULL, '2026-12-13 07:02:00', '2026-12-13 07:02:00', '2026-12-13 07:02:00'),
(15, 4, 'model', 'Halo Bapak/Ibu Andreas 😊 Honeymoon Package kami seharga Rp 6.500.000 sudah termasuk 2 malam di Junior Suite (48 m², bathtub dekat jendela), dekorasi kamar dengan bunga dan kue, romantic dinner 4 hidangan di Lumière Rooftop Lounge, couple spa 60 menit, dan late check-out hingga 15.00. Ingin kami bantu cek tanggalnya?', NULL, NULL, '2026-12-13 07:02:11', '2026-12-13 07:02:11', '2026-12-13 07:02:11'),
(16, 4, 'user', 'Untuk tanggal 2 sampai 4 Januari masih ada kamar kosong?', NULL, NULL, '2026-12-13 07:06:00', '2026-12-13 07:06:00', '2026-12-13 07:06:00'),
(17, 4, 'model', 'Untuk memastikan ketersediaan Junior Suite tanggal 2–4 Januari, Tim Reservasi kami akan mengeceknya langsung ya, Bapak/Ibu Andreas 🙏 Silakan pesan melalui website resmi kami atau ketik *1* untuk kontak Tim Reservasi. Paket Honeymoon berlaku untuk 2 orang dewasa dengan harga Rp 6.500.000 untuk 2 malam.', NULL, NULL, '2026-12-13 07:06:10', '2026-12-13 07:06:10', '2026-12-13 07:06:10'),

(18, 5, 'user', 'FORM RESERVASI RESTORAN
Nama: Siti Rahmawati
Tanggal: 19 Desember 2026
Waktu: 19:00
Jumlah Tamu: 6
No. WhatsApp: 628120001005
Paket/Promo: Seafood Night', NULL, NULL, '2026-12-14 09:30:00', '2026-12-14 09:30:00', '2026-12-14 09:30:00'),
(19, 5, 'model', '🔘 KONFIRMASI DAN PEMBAYARAN

Untuk memastikan pesanan dapat kami proses, mohon melakukan pembayaran ke rekening yang akan diinformasikan.

KETENTUAN RESERVASI:

RESERVASI ANDA BELUM TERCATAT/TERKONFIRMASI SEBELUM PEMBAYARAN DITERIMA DAN DIVERIFIKASI OLEH TIM KAMI.
SILAHKAN LAKUKAN PEMBAYARAN SESUAI NOMINAL YANG TERTERA.
SETELAH PEMBAYARAN BERHASIL, MOHON KIRIMKAN BUKTI TRANSFER UNTUK PROSES KONFIRMASI.
RESERVASI ANDA AKAN DITAHAN SELAMA 1 JAM , JIKA PEMBAYARAN TIDAK KAMI TERIMA DALAM WAKTU TERSEBUT, MAKA RESERVASI DAPAT DIBATALKAN SECARA OTOMATIS DAN KETERSEDIAAN MEJA DAPAT DIBERIKAN KEPADA TAMU YANG LAIN
_TANPA PEMBAYARAN, RESERVASI TIDAK DAPAT KAMI PROSES DAN TIDAK MASUK KE DATA RESERVASI KAMI._

silakan balas dengan angka berikut:
*10 untuk KONFIRMASI DAN PEMBAYARAN*
*0 untuk KEMBALI KE MENU AWAL*', NULL, NULL, '2026-12-14 09:30:02', '2026-12-14 09:30:02', '2026-12-14 09:30:02'),
(20, 5, 'user', '10', NULL, NULL, '2026-12-14 09:31:00', '2026-12-14 09:31:00', '2026-12-14 09:31:00'),
(21, 5, 'model', 'Terima kasih atas konfirmasinya, Bapak/Ibu 🙏

Reservasi Bapak/Ibu telah kami catat dan diteruskan kepada Tim Reservasi (Admin/F&B). Tim kami akan segera menghubungi Bapak/Ibu untuk proses pembayaran serta konfirmasi akhir reservasi.

Kami dengan senang hati akan membantu memastikan proses reservasi Bapak/Ibu berjalan dengan lancar.', NULL, NULL, '2026-12-14 09:31:01', '2026-12-14 09:31:01', '2026-12-14 09:31:01'),
(22, 5, 'guest_services', 'Selamat siang Ibu Siti, saya Rudi dari Tim Reservasi F&B. Untuk Seafood Night 6 orang tanggal 19 Desember pukul 19.00, DP 50% sebesar Rp 975.000 dapat ditransfer ke rekening BCA 000-000-0000 a.n. PT Velmora Hospitality Tarunga ya, Bu.', NULL, NULL, '2026-12-14 09:35:00', '2026-12-14 09:35:00', '2026-12-14 09:35:00'),
(23, 5, 'user', 'Ini bukti transfernya ya', '/storage/wa_media/1765704480123456789.jpg', 'image', '2026-12-14 09:38:00', '2026-12-14 09:38:00', '2026-12-14 09:38:00'),
(24, 5, 'guest_services', 'Terima kasih Ibu Siti, pembayaran DP Rp 975.000 sudah kami terima. Meja untuk 6 orang di Tarunga Kitchen tanggal 19 Desember pukul 19.00 sudah terkonfirmasi ya 🙏 Sampai jumpa!', NULL, NULL, '2026-12-14 10:02:00', '2026-12-14 10:02:00', '2026-12-14 10:02:00');

-- Finished staff conversations (aktif 0), timestamps in RFC 3339 with the WIB offset.
INSERT IGNORE INTO handover_sessions (id, nomor_wa, aktif, mulai_at, selesai_at) VALUES
(1, '628120001002', 0, '2026-12-11T10:41:00+07:00', '2026-12-11T11:35:00+07:00'),
(2, '628120001005', 0, '2026-12-14T16:35:00+07:00', '2026-12-14T17:32:00+07:00');

-- The offline queue row of Dewi, answered by the dispatcher when the chat opened.
INSERT IGNORE INTO bot_offline_queues (id, phone_number, sender_name, original_wa, status, message_count, last_message_at, last_reply, dispatched_at, created_at, updated_at) VALUES
(1, '628120001003', 'Dewi', '628120001003', 'completed', 1, '2026-11-28 15:40:05',
 'Selamat pagi Kak Dewi! 🌅 Terima kasih sudah menunggu. Kolam renang infinity kami di lantai 3 buka setiap hari pukul 06.00–21.00 WIB, dan tersedia kolam anak yang terpisah, jadi aman untuk berenang bersama si kecil. Handuk sudah disediakan di area kolam. Anak di bawah 12 tahun wajib didampingi orang dewasa ya, Kak. Selamat berenang! 😊',
 '2026-11-29 01:01:12', '2026-11-28 15:40:05', '2026-11-29 01:01:12');

-- ---------------------------------------------------------------------------------------------
-- Dashboard data kept by the panel: daily conversation totals, recent activity, notifications.
-- ---------------------------------------------------------------------------------------------
INSERT IGNORE INTO analytics_conversations (id, company_id, date, total_sessions, human_handover_count, created_at, updated_at) VALUES
(1, NULL, '2026-12-01', 80, 9, '2026-12-01 17:00:00', '2026-12-01 17:00:00'),
(2, NULL, '2026-12-02', 82, 8, '2026-12-02 17:00:00', '2026-12-02 17:00:00'),
(3, NULL, '2026-12-03', 72, 8, '2026-12-03 17:00:00', '2026-12-03 17:00:00'),
(4, NULL, '2026-12-04', 108, 9, '2026-12-04 17:00:00', '2026-12-04 17:00:00'),
(5, NULL, '2026-12-05', 106, 12, '2026-12-05 17:00:00', '2026-12-05 17:00:00'),
(6, NULL, '2026-12-06', 111, 7, '2026-12-06 17:00:00', '2026-12-06 17:00:00'),
(7, NULL, '2026-12-07', 83, 7, '2026-12-07 17:00:00', '2026-12-07 17:00:00'),
(8, NULL, '2026-12-08', 77, 5, '2026-12-08 17:00:00', '2026-12-08 17:00:00'),
(9, NULL, '2026-12-09', 83, 5, '2026-12-09 17:00:00', '2026-12-09 17:00:00'),
(10, NULL, '2026-12-10', 88, 6, '2026-12-10 17:00:00', '2026-12-10 17:00:00'),
(11, NULL, '2026-12-11', 112, 11, '2026-12-11 17:00:00', '2026-12-11 17:00:00'),
(12, NULL, '2026-12-12', 123, 14, '2026-12-12 17:00:00', '2026-12-12 17:00:00'),
(13, NULL, '2026-12-13', 123, 12, '2026-12-13 17:00:00', '2026-12-13 17:00:00'),
(14, NULL, '2026-12-14', 71, 8, '2026-12-14 17:00:00', '2026-12-14 17:00:00');

INSERT IGNORE INTO activity_logs (id, company_id, icon, color, message, detail, created_at) VALUES
(1, NULL, 'bi-gear', 'secondary', 'Jadwal operasional bot dinonaktifkan', 'Bot menjawab 24 jam (bot_schedule_enabled = 0)', '2026-12-01 03:15:00'),
(2, NULL, 'bi-megaphone', 'info', 'Promo Desember diperbarui', 'Intent "7. Promo Spesial" dan 2 artikel promo', '2026-12-01 03:20:00'),
(3, NULL, 'bi-people', 'primary', 'Penawaran korporat diteruskan ke Sales', 'Budi Santoso (PT Sinar Tarunga), 15 kamar per bulan', '2026-12-11 03:30:02'),
(4, NULL, 'bi-person-check', 'success', 'Percakapan diambil alih Guest Services', '628120001002 ditangani oleh Maya (Sales)', '2026-12-11 03:41:00'),
(5, NULL, 'bi-calendar-check', 'success', 'Reservasi restoran terkonfirmasi', 'Siti Rahmawati, Seafood Night 6 orang, 19 Desember 19.00', '2026-12-14 10:02:00'),
(6, NULL, 'bi-book', 'info', 'FAQ baru ditambahkan', 'Connecting room Deluxe & Deluxe Twin', '2026-11-10 04:00:00');

INSERT IGNORE INTO notifications (id, company_id, type, icon, title, message, is_read, created_at) VALUES
(1, NULL, 'handoff', 'bi-person-raised-hand', 'Permintaan penawaran korporat', 'Budi Santoso (628120001002) meminta corporate rate untuk 15 kamar per bulan.', 1, '2026-12-11 03:30:02'),
(2, NULL, 'payment', 'bi-cash-coin', 'Konfirmasi pembayaran restoran', 'Siti Rahmawati (628120001005) mengonfirmasi reservasi Seafood Night untuk 6 orang, 19 Desember pukul 19.00.', 1, '2026-12-14 09:31:01'),
(3, NULL, 'inquiry', 'bi-chat-dots', 'Pertanyaan ketersediaan kamar', 'Andreas Wijaya (628120001004) menanyakan ketersediaan Junior Suite 2–4 Januari untuk Honeymoon Package; mohon ditindaklanjuti Tim Reservasi.', 0, '2026-12-13 07:07:00'),
(4, NULL, 'system', 'bi-whatsapp', 'WhatsApp terhubung kembali', 'Sesi WhatsApp hotel aktif kembali setelah pemutakhiran server.', 0, '2026-12-15 00:05:00'),
(5, NULL, 'info', 'bi-book', 'Basis pengetahuan diperbarui', '27 artikel dalam 7 kategori (26 aktif) dan 17 FAQ (16 aktif).', 0, '2026-12-01 03:25:00');
