// The supervision page's server on loopback, asked with Qt's own sockets as a browser or an
// attacker would: who sees what, every request it must refuse, recordings in ranges, /metrics
// read back, the live state over a WebSocket, and what survives a restart.
#include "remote/WebServer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <QAbstractSocket>
#include <QJsonArray>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include "control/Commands.h"
#include "control/TransmitterSwitch.h"
#include "remote/Accounts.h"
#include "remote/ActivityLog.h"
#include "remote/WebSettings.h"
#include "tests/support/QuorimProcess.h"
#include "toolkit/IniFiles.h"

namespace {
namespace fs = std::filesystem;
using remote::Guest;
using remote::WebServer;

struct Response {
    int status = 0;                           // 0: no answer
    std::map<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    bool closed = false;
    QByteArray header(const char* name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? QByteArray() : it->second;
    }
};

// Reads one answer off a socket; the server runs on this thread, so waiting spins the loop.
Response readResponse(QTcpSocket& socket, int timeoutMs = 5000) {
    QByteArray data;
    Response r;
    auto complete = [&] {
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return socket.state() != QAbstractSocket::ConnectedState;
        const QList<QByteArray> lines = data.left(end).split('\n');
        r.status = lines[0].split(' ').value(1).toInt();
        r.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                r.headers[lines[i].left(colon).trimmed().toLower()] =
                    lines[i].mid(colon + 1).trimmed();
        }
        r.body = data.mid(end + 4);
        const QByteArray length = r.header("content-length");
        return length.isEmpty() ? socket.state() != QAbstractSocket::ConnectedState
                                : r.body.size() >= length.toLongLong();
    };
    (void)QTest::qWaitFor(complete, timeoutMs);
    r.closed = socket.state() != QAbstractSocket::ConnectedState;
    return r;
}

struct Login {
    QByteArray cookie; // "quorim_session=..."
    QByteArray csrf;
    QByteArray setCookie;
};

// Two accounts, alice (control) and gus (guest), hashed once: Argon2id takes its time.
const fs::path& accountsTemplate() {
    static QTemporaryDir dir;
    static const fs::path file = [] {
        const fs::path f = fs::path(dir.path().toStdString()) / "web-accounts";
        remote::addAccount(f, "alice", remote::Role::Control, "alice-password");
        remote::addAccount(f, "gus", remote::Role::Guest, "gus-password");
        remote::addAccount(f, "sam", remote::Role::Guest, "two words+1");
        return f;
    }();
    return file;
}

// A WAV of silence, 44100 Hz 16-bit stereo.
void writeWav(const fs::path& file, std::uint32_t frames) {
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = frames * 4;
    std::ofstream(file, std::ios::binary)
        << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(2) << u32(44100)
        << u32(44100 * 4) << u16(4) << u16(16) << "data" << u32(bytes) << std::string(bytes, '\0');
}

// One station's page with two accounts, an archive of three listed recordings (one a link out
// of the archive) and one unlisted, and a clock the test moves.
struct Page {
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    fs::path archive = root / "archive";
    fs::path accounts = root / "web-accounts";
    control::TransmitterSwitch transmitter{root / "quorim.state"};
    control::Commands commands{transmitter};
    remote::Live live;
    std::vector<std::string> log;
    std::vector<std::string> commandLog;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::unique_ptr<WebServer> server;
    QByteArray wav;

    explicit Page(Guest guest = Guest::None, std::string metricsToken = {},
                  std::string certFile = {}, std::string keyFile = {}) {
        fs::create_directories(archive);
        fs::copy_file(accountsTemplate(), accounts);
        for (int i = 0; i < 4000; ++i)
            wav.append(static_cast<char>(i * 7));
        std::ofstream(archive / "2026-12-09T10-00-00.wav", std::ios::binary)
            .write(wav.constData(), wav.size());
        std::ofstream(archive / "unlisted.wav") << "not listed";
        std::ofstream(root / "secret.wav") << "SECRET";
        fs::create_symlink(root / "secret.wav", archive / "link.wav");
        std::ofstream(archive / "overs.csv")
            << "start,file,length_s,peak_dbfs,rms_dbfs,full_scale_samples,noise_before_db,"
               "noise_during_db,quieting_db,identified,near_full_scale_percent,margin_db,report,"
               "dtmf\n"
            << "2026-12-09T10-00-00,2026-12-09T10-00-00.wav,2.5,-3,-12,0,-40,-60,20,0,0,3,,\n"
            << "2026-12-09T10-05-00,link.wav,1.0,-3,-12,0,-40,-60,20,0,0,3,not sent,\n";
        commands.onLog = [this](const std::string& t) { commandLog.push_back(t); };
        commands.status = [this] { return control::Status{live.state, transmitter.on()}; };
        live.state = "ОЖИДАНИЕ";
        live.overs = 3;
        live.transmitSeconds = 7.5;
        live.kerchunks = 2;
        live.lostAudioBytes = 4096;
        start(guest, std::move(metricsToken), std::move(certFile), std::move(keyFile));
    }

    void start(Guest guest, std::string metricsToken = {}, std::string certFile = {},
               std::string keyFile = {}) {
        remote::WebSettings s;
        s.certFile = std::move(certFile);
        s.keyFile = std::move(keyFile);
        s.host = "127.0.0.1";
        s.port = 0;
        s.accounts = accounts;
        s.guest = guest;
        s.metricsToken = std::move(metricsToken);
        server.reset();
        server = std::make_unique<WebServer>(s, archive, commands, [this] {
            remote::Live l = live;
            l.transmitterOn = transmitter.on();
            return l;
        });
        server->now = [this] { return clock; };
        server->onLog = [this](const std::string& t) { log.push_back(t); };
    }

    Response send(const QByteArray& raw) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                             5000))
            return {};
        socket.write(raw);
        return readResponse(socket);
    }
    Response get(const QByteArray& path, const QByteArray& extra = {}) {
        return send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                    "Connection: close\r\n\r\n");
    }
    Response get(const QByteArray& path, const Login& as, const QByteArray& extra = {}) {
        return get(path, "Cookie: " + as.cookie + "\r\n" + extra);
    }
    Response post(const QByteArray& path, const QByteArray& body, const QByteArray& extra = {}) {
        return send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    Response post(const QByteArray& path, const QByteArray& body, const Login& as) {
        return post(path, body, "Cookie: " + as.cookie + "\r\nX-CSRF-Token: " + as.csrf + "\r\n");
    }
    Login login(const QByteArray& name, const QByteArray& password, int* status = nullptr) {
        const Response r = post("/login", "name=" + name + "&password=" + password);
        if (status)
            *status = r.status;
        Login l;
        l.setCookie = r.header("set-cookie");
        l.cookie = l.setCookie.split(';').value(0);
        const qsizetype at = r.body.indexOf("\"csrf\":\"");
        if (at >= 0)
            l.csrf = r.body.mid(at + 8, 32);
        return l;
    }
};

// The statuses a visitor, a guest account and a control account get for each kind of request.
TEST(WebServer, EachRoleGetsWhatItMayAndNoMore) {
    const std::vector<QByteArray> reads = {"/api/status", "/api/overs", "/api/activity", "/metrics",
                                           "/overs/2026-12-09T10-00-00.wav"};
    // A visitor under each Guest setting: what is readable (1) or refused (0).
    const std::map<Guest, std::vector<int>> visitor = {
        {Guest::None, {0, 0, 0, 0, 0}},
        {Guest::Status, {1, 0, 0, 1, 0}},
        {Guest::Overs, {1, 1, 1, 1, 1}},
    };
    for (const auto& [guest, allowed] : visitor) {
        Page page(guest);
        EXPECT_EQ(page.get("/").status, 200) << "the page itself is always served";
        for (std::size_t i = 0; i < reads.size(); ++i)
            EXPECT_EQ(page.get(reads[i]).status, allowed[i] ? 200 : 401)
                << reads[i].constData() << " as a visitor, Guest=" << static_cast<int>(guest);
        EXPECT_EQ(page.post("/api/command", "command=transmitter-off").status, 401);
        QWebSocket ws;
        ws.open(QUrl("ws://127.0.0.1:" + QString::number(page.server->port()) + "/live"));
        (void)QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 3000);
        QString first;
        QObject::connect(&ws, &QWebSocket::textMessageReceived,
                         [&](const QString& m) { first = m; });
        (void)QTest::qWaitFor(
            [&] { return !first.isEmpty() || ws.state() == QAbstractSocket::UnconnectedState; },
            3000);
        EXPECT_EQ(!first.isEmpty(), guest != Guest::None) << "the live state to a visitor";
    }

    Page page(Guest::None);
    const Login gus = page.login("gus", "gus-password");
    const Login alice = page.login("alice", "alice-password");
    ASSERT_FALSE(gus.csrf.isEmpty());
    ASSERT_FALSE(alice.csrf.isEmpty());
    for (const auto& path : reads) {
        EXPECT_EQ(page.get(path, gus).status, 200) << path.constData() << " as a guest";
        EXPECT_EQ(page.get(path, alice).status, 200) << path.constData() << " as control";
    }
    EXPECT_TRUE(page.get("/api/session", gus).body.contains("\"role\":\"guest\""));
    int status = 0;
    page.login("sam", "two+words%2B1", &status); // as a browser sends a form
    EXPECT_EQ(status, 200) << "a password with a space and a plus";
    EXPECT_EQ(page.post("/api/command", "command=transmitter-off", gus).status, 403);
    EXPECT_EQ(page.post("/api/overs/delete", "name=2026-12-09T10-00-00.wav", gus).status, 403);
    EXPECT_TRUE(page.transmitter.on());
    EXPECT_TRUE(fs::exists(page.archive / "2026-12-09T10-00-00.wav"));

    // Control: each command, logged with the account's name; deleting an over.
    const Response off = page.post("/api/command", "command=transmitter-off", alice);
    EXPECT_EQ(off.status, 200) << off.body.constData();
    EXPECT_FALSE(page.transmitter.on());
    EXPECT_TRUE(page.get("/api/status", alice).body.contains("\"transmitter\":false"));
    EXPECT_EQ(page.post("/api/command", "command=transmitter-on", alice).status, 200);
    EXPECT_TRUE(page.transmitter.on());
    EXPECT_EQ(page.post("/api/command", "command=identify-now", alice).status, 409)
        << "refused by the station (no handler here), and said so";
    EXPECT_EQ(page.post("/api/command", "command=rm%20-rf", alice).status, 400);
    EXPECT_EQ(page.commandLog.front(), "command transmitter-off by web:alice: done");
    EXPECT_EQ(page.post("/api/overs/delete", "name=2026-12-09T10-00-00.wav", alice).status, 200);
    EXPECT_FALSE(fs::exists(page.archive / "2026-12-09T10-00-00.wav"));
    EXPECT_EQ(page.log.back(), "web: over 2026-12-09T10-00-00.wav deleted by alice");

    // /metrics with the bearer token and nothing else.
    Page scraped(Guest::None, "0123456789abcdef-token");
    EXPECT_EQ(scraped.get("/metrics", "Authorization: Bearer 0123456789abcdef-token\r\n").status,
              200);
    EXPECT_EQ(scraped.get("/metrics", "Authorization: Bearer 0123456789abcdef-tokeN\r\n").status,
              401);
    EXPECT_EQ(scraped.get("/api/status", "Authorization: Bearer 0123456789abcdef-token\r\n").status,
              401)
        << "the token opens /metrics only";
}

TEST(WebServer, RefusesWhatMustNotPass) {
    Page page;
    Login alice = page.login("alice", "alice-password");
    EXPECT_TRUE(alice.setCookie.contains("HttpOnly"));
    EXPECT_TRUE(alice.setCookie.contains("SameSite=Strict"));
    EXPECT_FALSE(alice.setCookie.contains("Secure")) << "plain HTTP on loopback";
    EXPECT_EQ(alice.cookie.size(), QByteArray("quorim_session=").size() + 32) << "128 bits";

    // No GET changes anything, whatever it names.
    for (const QByteArray& path :
         {QByteArray("/api/command?command=transmitter-off"), QByteArray("/logout"),
          QByteArray("/api/overs/delete?name=2026-12-09T10-00-00.wav")})
        EXPECT_NE(page.get(path, alice).status, 200) << path.constData();
    EXPECT_TRUE(page.transmitter.on());
    EXPECT_TRUE(fs::exists(page.archive / "2026-12-09T10-00-00.wav"));
    EXPECT_EQ(page.get("/api/status", alice).status, 200) << "still logged in";

    // A POST without the CSRF token, with a wrong one, and without a session.
    const QByteArray cookie = "Cookie: " + alice.cookie + "\r\n";
    EXPECT_EQ(page.post("/api/command", "command=transmitter-off", cookie).status, 403);
    EXPECT_EQ(page.post("/api/command", "command=transmitter-off",
                        cookie + "X-CSRF-Token: " + QByteArray(32, 'a') + "\r\n")
                  .status,
              403);
    EXPECT_EQ(
        page.post("/api/command", "command=transmitter-off", "X-CSRF-Token: " + alice.csrf + "\r\n")
            .status,
        401);
    EXPECT_EQ(
        page.get("/api/status", "Cookie: quorim_session=" + QByteArray(32, '0') + "\r\n").status,
        401)
        << "a made-up session";
    EXPECT_TRUE(page.transmitter.on());

    // A session ends after 12 hours, and at logout.
    page.clock += std::chrono::hours(12) - std::chrono::seconds(1);
    EXPECT_EQ(page.get("/api/status", alice).status, 200);
    page.clock += std::chrono::seconds(2);
    EXPECT_EQ(page.get("/api/status", alice).status, 401) << "expired";
    const Login again = page.login("alice", "alice-password");
    EXPECT_EQ(page.post("/logout", "", again).status, 200);
    EXPECT_EQ(page.get("/api/status", again).status, 401) << "logged out";
    EXPECT_EQ(page.post("/api/command", "command=transmitter-off", again).status, 401);

    // Five failed logins lock the address out for 60 s, the right password included; logged.
    for (int i = 0; i < 5; ++i) {
        int status = 0;
        page.login("alice", "wrong-password", &status);
        EXPECT_EQ(status, 401);
    }
    int status = 0;
    page.login("alice", "alice-password", &status);
    EXPECT_EQ(status, 429);
    EXPECT_EQ(page.log.back(), "web: 127.0.0.1 locked out for 60 s after 5 failed logins");
    page.clock += std::chrono::seconds(61);
    alice = page.login("alice", "alice-password", &status);
    EXPECT_EQ(status, 200);
    // Sent all at once, no more than five are even tried.
    {
        std::vector<std::unique_ptr<QTcpSocket>> burst;
        for (int i = 0; i < 8; ++i) {
            auto& s = *burst.emplace_back(std::make_unique<QTcpSocket>());
            s.connectToHost(QHostAddress::LocalHost, page.server->port());
            (void)QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; },
                                  3000);
            s.write("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 29\r\n\r\n"
                    "name=alice&password=bad-guess");
        }
        std::multiset<int> statuses;
        for (auto& s : burst)
            statuses.insert(readResponse(*s, 10000).status);
        EXPECT_EQ(statuses.count(401), 5u);
        EXPECT_EQ(statuses.count(429), 3u);
    }
    page.clock += std::chrono::seconds(61);

    // Bounded requests: headers, bodies, chunked bodies of unknown size.
    EXPECT_EQ(page.get("/", "X-Padding: " + QByteArray(16 * 1024, 'x') + "\r\n").status, 431);
    EXPECT_EQ(page.get("/", "X-Padding: " + QByteArray(15 * 1024, 'x') + "\r\n").status, 200);
    EXPECT_EQ(page.post("/login", QByteArray(64 * 1024 + 1, 'x')).status, 413);
    EXPECT_EQ(
        page.send("POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n").status,
        411);

    // Files: only what the archive lists, only inside it.
    for (const QByteArray& path :
         {QByteArray("/overs/link.wav"), QByteArray("/overs/unlisted.wav"),
          QByteArray("/overs/..%2Fsecret.wav"), QByteArray("/overs/../secret.wav"),
          QByteArray("/overs/%2E%2E/secret.wav"), QByteArray("/overs/overs.csv")}) {
        const Response r = page.get(path, alice);
        EXPECT_NE(r.status, 200) << path.constData();
        EXPECT_FALSE(r.body.contains("SECRET")) << path.constData();
    }
    EXPECT_EQ(page.post("/api/overs/delete", "name=..%2Fsecret.wav", alice).status, 404);
    EXPECT_TRUE(fs::exists(page.root / "secret.wav"));

    // The security headers on the page, on data, on a refusal and on a recording.
    for (const Response& r :
         {page.get("/"), page.get("/api/status", alice), page.get("/api/status"),
          page.get("/overs/2026-12-09T10-00-00.wav", alice)}) {
        EXPECT_EQ(r.header("content-security-policy"),
                  "default-src 'self'; frame-ancestors 'none'");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }

    // Connections: the 33rd at once is turned away; an idle one is closed.
    {
        QTest::qWait(200); // the connections above have gone
        std::vector<std::unique_ptr<QTcpSocket>> open;
        for (int i = 0; i < WebServer::MaxConnections; ++i) {
            auto& s = *open.emplace_back(std::make_unique<QTcpSocket>());
            s.connectToHost(QHostAddress::LocalHost, page.server->port());
        }
        (void)QTest::qWaitFor(
            [&] {
                return std::all_of(open.begin(), open.end(), [](const auto& s) {
                    return s->state() == QAbstractSocket::ConnectedState;
                });
            },
            5000);
        QTest::qWait(200); // the server takes each of them
        EXPECT_EQ(page.get("/").status, 503);
        open.pop_back();
        QTest::qWait(200);
        EXPECT_EQ(page.get("/").status, 200) << "room again once one has gone";
    }
    page.server->idleMs = 300;
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, page.server->port());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return idle.state() == QAbstractSocket::ConnectedState; }, 3000));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return idle.state() == QAbstractSocket::UnconnectedState; }, 3000))
        << "closed after its idle time";
}

TEST(WebServer, ServesTlsWithSecureCookies) {
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                              "-subj", "/CN=localhost", "-keyout", key, "-out", cert});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "openssl cannot make a test certificate";
    Page page(Guest::None, {}, cert.toStdString(), key.toStdString());

    QSslSocket tls;
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // a certificate of our own making
    tls.connectToHostEncrypted("127.0.0.1", page.server->port());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tls.isEncrypted(); }, 5000)) << "the handshake";
    const QByteArray body = "name=alice&password=alice-password";
    tls.write("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
    const Response login = readResponse(tls);
    EXPECT_EQ(login.status, 200);
    EXPECT_TRUE(login.header("set-cookie").endsWith("; HttpOnly; SameSite=Strict; Secure"))
        << login.header("set-cookie").constData();

    EXPECT_NE(page.get("/").status, 200) << "no plain HTTP on the TLS port";
}

TEST(WebServer, RecordingsAreServedInRangesForSeeking) {
    Page page(Guest::Overs);
    const QByteArray path = "/overs/2026-12-09T10-00-00.wav";
    const Response whole = page.get(path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, page.wav);
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_TRUE(whole.header("content-range").isEmpty());
    QTcpSocket head;
    head.connectToHost(QHostAddress::LocalHost, page.server->port());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return head.state() == QAbstractSocket::ConnectedState; }, 3000));
    head.write("HEAD " + path +
               " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n"
               "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response headers = readResponse(head);
    EXPECT_EQ(headers.status, 206);
    EXPECT_EQ(headers.header("content-length"), "100");
    EXPECT_TRUE(headers.body.startsWith("HTTP/1.1 200")) << "no body: the next answer follows";
    EXPECT_EQ(whole.header("content-type"), "audio/wav");
    EXPECT_EQ(page.get(path + "?download=1").header("content-disposition"),
              "attachment; filename=\"2026-12-09T10-00-00.wav\"");

    struct Case {
        const char* range;
        qint64 first, last; // -1: refused
    };
    for (const Case& c : {Case{"bytes=100-199", 100, 199}, Case{"bytes=3990-", 3990, 3999},
                          Case{"bytes=-10", 3990, 3999}, Case{"bytes=3000-9999", 3000, 3999},
                          Case{"bytes=0-0", 0, 0}, Case{"bytes=4000-", -1, -1},
                          Case{"bytes=200-100", -1, -1}, Case{"bytes=x-y", -1, -1}}) {
        const Response r = page.get(path, QByteArray("Range: ") + c.range + "\r\n");
        if (c.first < 0) {
            EXPECT_EQ(r.status, 416) << c.range;
            EXPECT_EQ(r.header("content-range"), "bytes */4000") << c.range;
            continue;
        }
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.body, page.wav.mid(c.first, c.last - c.first + 1)) << c.range;
        EXPECT_EQ(r.header("content-range"), "bytes " + QByteArray::number(c.first) + "-" +
                                                 QByteArray::number(c.last) + "/4000")
            << c.range;
    }
}

TEST(WebServer, MetricsReadBackInPrometheusForm) {
    Page page(Guest::Status);
    page.live.state = "ВОСПРОИЗВЕДЕНИЕ";
    const Response r = page.get("/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("content-type").startsWith("text/plain; version=0.0.4"));
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, double> samples; // name with its labels
    for (const QByteArray& line : r.body.split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> words = line.split(' ');
        if (line.startsWith("# HELP ")) {
            helped.insert(words.value(2).toStdString());
        } else if (line.startsWith("# TYPE ")) {
            types[words.value(2).toStdString()] = words.value(3).toStdString();
        } else {
            ASSERT_EQ(words.size(), 2) << line.constData();
            bool number = false;
            samples[words[0].toStdString()] = words[1].toDouble(&number);
            EXPECT_TRUE(number) << line.constData();
            const std::string name = words[0].left(words[0].indexOf('{')).toStdString();
            const std::string base = words[0].contains('{') ? name : words[0].toStdString();
            EXPECT_TRUE(base.starts_with("quorim_")) << base;
            EXPECT_TRUE(types.contains(base) && helped.contains(base)) << base << " described";
            EXPECT_EQ(types[base] == "counter", base.ends_with("_total")) << base;
        }
    }
    for (const char* name :
         {"quorim_overs_total", "quorim_transmit_seconds_total", "quorim_kerchunks_total",
          "quorim_lockouts_total", "quorim_watchdog_trips_total", "quorim_device_failures_total",
          "quorim_lost_audio_bytes_total", "quorim_transmitter_enabled", "quorim_squelch_figure",
          "quorim_archive_bytes"})
        EXPECT_TRUE(samples.contains(name)) << name;
    EXPECT_EQ(samples["quorim_overs_total"], 3);
    EXPECT_EQ(samples["quorim_transmit_seconds_total"], 7.5);
    EXPECT_EQ(samples["quorim_lost_audio_bytes_total"], 4096);
    EXPECT_EQ(samples["quorim_state{state=\"playback\"}"], 1);
    EXPECT_EQ(samples["quorim_state{state=\"waiting\"}"], 0);
    EXPECT_TRUE(page.get("/api/status").body.contains("\"lostAudioBytes\":4096"));
}

TEST(WebServer, LiveStateIsPushedAndEndsWithTheSessionAndASlowReaderIsDropped) {
    Page page;
    page.server->publishMs = 5;
    const Login alice = page.login("alice", "alice-password");
    QNetworkRequest request(
        QUrl("ws://127.0.0.1:" + QString::number(page.server->port()) + "/live"));
    request.setRawHeader("Cookie", alice.cookie);
    QWebSocket ws;
    QStringList messages;
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { messages << m; });
    ws.open(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 3000));
    EXPECT_TRUE(messages.back().contains("\"state\":\"ОЖИДАНИЕ\""));
    page.live.state = "ЗАПИСЬ";
    EXPECT_TRUE(QTest::qWaitFor([&] { return messages.back().contains("ЗАПИСЬ"); }, 200))
        << "a change reaches the page within 200 ms";

    // From another site's page: refused, cookie or not.
    QWebSocket other("http://evil.example");
    bool otherGot = false;
    QObject::connect(&other, &QWebSocket::textMessageReceived, [&] { otherGot = true; });
    other.open(request);
    QTest::qWait(300);
    EXPECT_FALSE(otherGot);

    // A client that does not read: dropped once a megabyte waits for it.
    QTcpSocket slow;
    slow.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    slow.setReadBufferSize(4096);
    slow.connectToHost(QHostAddress::LocalHost, page.server->port());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return slow.state() == QAbstractSocket::ConnectedState; }, 3000));
    slow.write("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nCookie: " +
               alice.cookie + "\r\n\r\n");
    int changes = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            page.live.lastFailure = std::string(60'000, 'x') + std::to_string(++changes);
            return std::find(page.log.begin(), page.log.end(),
                             "web: a live client that does not read was dropped") != page.log.end();
        },
        20000));
    EXPECT_EQ(ws.state(), QAbstractSocket::ConnectedState) << "the reading client stays";

    // Logging out ends the live state too.
    page.post("/logout", "", alice);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::UnconnectedState; }, 2000));
}

// The switch and the activity charts come back after a restart of the program.
TEST(WebServer, SwitchAndActivitySurviveARestart) {
    auto page = std::make_unique<Page>();
    const fs::path activityFile = page->root / "quorim.activity";
    auto clock = std::chrono::system_clock::now();
    {
        remote::ActivityLog activity(activityFile, [&] { return clock; });
        page->server->activityLog = &activity;
        activity.observe({0, 0, 0, 0, 0, 0});
        activity.observe({2, 6.5, 1, 0, 0, 0});
        clock += std::chrono::hours(25);
        activity.observe({3, 8.0, 1, 1, 1, 0});
        const Login alice = page->login("alice", "alice-password");
        EXPECT_TRUE(page->get("/api/activity", alice).body.contains("\"kerchunks\":[0,"));
        EXPECT_EQ(page->post("/api/command", "command=transmitter-off", alice).status, 200);
        page->server.reset();
    }
    const fs::path state = page->transmitter.stateFile();
    // The same files, a new switch, log and server: as after a restart.
    control::TransmitterSwitch transmitter(state);
    EXPECT_FALSE(transmitter.on());
    remote::ActivityLog activity(activityFile, [&] { return clock; });
    activity.observe({1, 1.0, 0, 0, 0, 0}); // the new run's first over
    const QJsonObject a = activity.summary();
    EXPECT_EQ(a["hours"].toArray().last().toDouble(), 2) << "this hour: one before, one after";
    const QJsonArray days = a["days"].toArray();
    ASSERT_EQ(days.size(), 30);
    EXPECT_EQ(days[28].toDouble(), 2);
    EXPECT_EQ(days[29].toDouble(), 2);
    EXPECT_DOUBLE_EQ(a["sentSeconds"].toArray()[29].toDouble(), 2.5);
    EXPECT_EQ(a["kerchunks"].toArray()[28].toDouble(), 1);
    EXPECT_EQ(a["lockouts"].toArray()[29].toDouble(), 1);
    EXPECT_EQ(a["watchdogTrips"].toArray()[29].toDouble(), 1);
    // A month on, the old hours are gone from the file as well.
    clock += std::chrono::hours(30 * 24);
    EXPECT_EQ(remote::ActivityLog(activityFile, [&] { return clock; })
                  .summary()["days"]
                  .toArray()[29]
                  .toDouble(),
              0);
    std::ifstream in(activityFile);
    EXPECT_FALSE(std::getline(in, *std::make_unique<std::string>())) << "compacted to nothing";
}

TEST(WebSettings, AreReadThroughTheSettingsReader) {
    QTemporaryDir dir;
    const fs::path ini = fs::path(dir.path().toStdString()) / "quorim.ini";
    auto read = [&](const std::string& section, std::vector<std::string>* notices = nullptr) {
        std::ofstream(ini) << "[Web]\n" << section;
        return remote::readWebSettings(IniFiles::TIniFile(ini.string()), ini, notices);
    };
    auto refusal = [&](const std::string& section) {
        try {
            read(section);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const remote::WebSettings off = read("");
    EXPECT_FALSE(off.enabled()) << "off unless Listen is set";
    EXPECT_EQ(off.accounts, ini.parent_path() / "web-accounts");
    EXPECT_EQ(off.guest, Guest::None);
    const remote::WebSettings on = read("Listen=127.0.0.1:8073\nGuest=overs\n");
    EXPECT_EQ(on.host, "127.0.0.1");
    EXPECT_EQ(on.port, 8073);
    EXPECT_EQ(on.guest, Guest::Overs);
    EXPECT_EQ(read("Listen=[::1]:8073\n").host, "::1");

    const std::string clear = refusal("Listen=0.0.0.0:8073\n");
    EXPECT_NE(clear.find(ini.string() + ":2: [Web] Listen=0.0.0.0:8073 cannot be used"),
              std::string::npos)
        << clear;
    EXPECT_NE(clear.find("reverse proxy"), std::string::npos);
    EXPECT_NE(clear.find("CertFile and KeyFile"), std::string::npos);
    EXPECT_EQ(refusal("Listen=192.168.1.5:8073\nCertFile=c.pem\nKeyFile=k.pem\n"), "")
        << "with TLS";
    EXPECT_EQ(refusal("Guest=all\n"), ini.string() +
                                          ":2: [Web] Guest=all cannot be used: none, status or "
                                          "overs is allowed");
    EXPECT_NE(refusal("Listen=8073\n").find("[Web] Listen=8073 cannot be used"), std::string::npos);
    EXPECT_NE(refusal("MetricsToken=short\n").find("at least 16 characters"), std::string::npos);
    EXPECT_NE(refusal("CertFile=c.pem\n").find("KeyFile"), std::string::npos);

    std::vector<std::string> notices;
    read("Listen=127.0.0.1:1\nListen=127.0.0.1:2\nGuets=status\n", &notices);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], ini.string() + ":3: [Web] Listen=127.0.0.1:2 is given again: line 2's "
                                         "127.0.0.1:1 counts");
    EXPECT_EQ(notices[1],
              ini.string() + ":4: [Web] Guets is not a key of this section: did you mean Guest?");

    // The program says so and does not start.
    std::ofstream(ini) << "[Web]\nListen=0.0.0.0:8073\n";
    const fs::path input = ini.parent_path() / "input.wav";
    writeWav(input, 4410);
    const auto run =
        quorim_process::run({"--headless", "--input", QString::fromStdString(input.string()),
                             "--ini", QString::fromStdString(ini.string())},
                            20000);
    ASSERT_TRUE(run.finished);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.errors.find("reverse proxy"), std::string::npos);
}

} // namespace
