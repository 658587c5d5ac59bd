/*
 * Drives the web server over its network port and checks the raw replies: status, headers, body,
 * and here and there the files it leaves behind. webtest::run takes a setup step, which puts the
 * access file or web assets in place for the server's start, and a body that sends the requests.
 * The access mode and key are shared state: they start from /data/access.json and POST /api/access
 * changes them, so the order of requests within a body matters. Plain calls go through request,
 * while partial, kept-open or hand-built ones use lwipclient directly.
 */
#include <string>

#include "lwip_client.hpp"
#include "storage.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "text_count.hpp"
#include "web_fixture.hpp"

namespace {

using webtest::body_of;
using webtest::header_of;
using webtest::request;
using testtext::count;
using webtest::status_of;

// Searched for as one unbroken run of text, so the order of the three headers, their spelling and
// their line ends all count. A server that sends the same headers in another order fails.
constexpr char kCors[] =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n";

// Mode 1 is what GET /api/access calls "enabled": requests pass without a token. The key is stored
// as well, so that tests can also send it, and its four characters are the shortest length
// accepted.
void open_mode() {
    webtest::write_file("/data/access.json", "{\"access_mode\": 1, \"access_key\": \"abcd\"}");
}

// Not fatal, so the status and body checks around it still run. It is used on refusals too:
// without these headers a browser would hide even the error from the calling page.
void expect_cors(const std::string& reply) {
    EXPECT_NE(reply.find(kCors), std::string::npos) << reply;
}

// No setup step, so the server has to make its own access file. A browser sends a preflight
// without the token, so OPTIONS must be answered ahead of the access check, or no page could ever
// go on to send its key.
TEST(WebServer, FreshCardRefusesOtherNetworksButAnswersPreflights) {
    webtest::run(nullptr, [] {
        std::string reply = request("GET", "/api/version");
        EXPECT_EQ(status_of(reply), 403) << reply;
        EXPECT_EQ(body_of(reply), "{\"error\":\"Forbidden\"}\n");
        expect_cors(reply);
        reply = request("OPTIONS", "/api/access");
        EXPECT_EQ(status_of(reply), 200) << reply;
        expect_cors(reply);
        EXPECT_EQ(body_of(reply), "");
        EXPECT_EQ(header_of(reply, "Content-Type"), "");
        // The file was made with the mode off and no key.
        EXPECT_NE(webtest::read_file("/data/access.json").find("\"access_mode\""), std::string::npos);
    });
}

// The API is at 0.0.0 and a client passes with the same major number, whatever follows: 0.9.9 and
// a bare 0 get 200, 1.0.0 gets 405. Text that does not parse gets 400, and 256.0 is among it: it
// is refused as malformed, not as a major number that is too new.
TEST(WebServer, VersionRouteAndVersionChecks) {
    webtest::run(open_mode, [] {
        std::string reply = request("GET", "/api/version");
        EXPECT_EQ(status_of(reply), 200) << reply;
        EXPECT_EQ(body_of(reply), "{\"api_semver\":\"0.0.0\"}\n");
        expect_cors(reply);
        EXPECT_EQ(header_of(reply, "Content-Type"), "application/json");
        struct Case {
            const char* version;
            int status;
            // Null where the request succeeds, in which case the error body is not compared.
            const char* error;
        } cases[] = {
            {"0.9.9", 200, nullptr},
            {"0", 200, nullptr},
            {"1.0.0", 405, "Incompatible API version"},
            {"x.1", 400, "Bad Request"},
            {"256.0", 400, "Bad Request"},
            {"", 400, "Bad Request"},
        };
        for(const Case& c : cases) {
            // The header is sent for the empty version too, so that row tests an empty value. The
            // request at the top of the test covers the missing header.
            reply = request("GET", "/api/version", std::string("X-API-Sem-Ver: ") + c.version + "\r\n");
            EXPECT_EQ(status_of(reply), c.status) << c.version << "\n" << reply;
            if(c.error != nullptr) {
                EXPECT_EQ(body_of(reply), std::string("{\"error\":\"") + c.error + "\"}\n");
            }
        }
    });
}

// Runs in enabled mode so that no 403 hides the routing result. An unmatched GET ends at the
// static files with 404, and other methods end with 400. The encoded path decodes to
// "/../../data/access.json" and has to be refused with 400, not looked up and reported as missing.
TEST(WebServer, RoutesMatchAtSegmentsAndFallThroughInOrder) {
    webtest::run(open_mode, [] {
        struct Case {
            const char* method;
            const char* path;
            int status;
        } cases[] = {
            {"POST", "/api/nothing", 400},   // no API route: the server's 400
            {"GET", "/api/nothing", 404},    // GET falls through to the static files
            {"GET", "/api/versionx", 404},
            {"GET", "/api/version/x", 404},
            {"GET", "/apiversion", 404},     // not under "/api" at all
            {"POST", "/elsewhere", 400},
            {"DELETE", "/api/access", 400},
            {"GET", "/%2e%2e/%2e%2e/data/access.json", 400},
            {"GET", "/ws_test", 404},        // no upgrade: the static files answer
        };
        for(const Case& c : cases) {
            std::string reply = request(c.method, c.path);
            EXPECT_EQ(status_of(reply), c.status) << c.method << " " << c.path << "\n" << reply;
        }
        // The server's own 400 carries the same JSON error form as the API's errors.
        EXPECT_EQ(body_of(request("POST", "/elsewhere")), "{\"error\":\"Bad Request\"}\n");
    });
}

TEST(WebServer, StaticFilesComeFromTheAssetFolder) {
    webtest::run(
        [] {
            // Needed for the page as well: with only a fresh access file, requests from this
            // network are refused.
            open_mode();
            webtest::write_file("/ext/apps_assets/web_server/www/index.html", "<p>hello</p>");
        },
        [] {
            // A bare "/" is answered with the folder's index.html, and the content type follows
            // from the file's extension.
            std::string reply = request("GET", "/");
            EXPECT_EQ(status_of(reply), 200) << reply;
            EXPECT_EQ(header_of(reply, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(body_of(reply), "<p>hello</p>");
            expect_cors(reply);
        });
}

// Goes from enabled to key mode and back. The saved key is a hash with the key's length before it:
// "s3cret" has 6 characters, hence "sha256$6$".
TEST(WebServer, KeyModeWithTheKeyKeptOnlyProtected) {
    webtest::run(open_mode, [] {
        // Needs no token, because the mode is still enabled when this request arrives.
        EXPECT_EQ(status_of(request("POST", "/api/access", "Content-Type: application/x-www-form-urlencoded\r\n",
                      "mode=key&key=s3cret")),
            200);
        EXPECT_EQ(status_of(request("GET", "/api/version")), 403);
        EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: s3cret\r\n")), 200);
        // One letter in the wrong case, then one character short: the key has to match in full,
        // and a correct beginning is not enough.
        EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: s3creT\r\n")), 403);
        EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: s3cre\r\n")), 403);
        // The route tells whether a usable key is stored and does not give the key itself.
        EXPECT_EQ(body_of(request("GET", "/api/access", "X-API-Token: s3cret\r\n")),
            "{\"mode\":\"key\",\"key_valid\":true}\n");
        std::string file = webtest::read_file("/data/access.json");
        EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
        EXPECT_NE(file.find("sha256$6$"), std::string::npos) << file;
        // The query form, with bounds: 11 characters is too long, 12 counts as absent.
        const std::string token = "X-API-Token: s3cret\r\n";
        // These four are refused although the token is right, and they must leave mode and key
        // alone: the next request still gets in with the old token.
        EXPECT_EQ(status_of(request("POST", "/api/access?mode=key&key=abcdefghijk", token)), 400);
        EXPECT_EQ(status_of(request("POST", "/api/access?mode=key&key=abc", token)), 400);
        EXPECT_EQ(status_of(request("POST", "/api/access?mode=sometimes", token)), 400);
        EXPECT_EQ(status_of(request("POST", "/api/access", token)), 400);
        // The 12-character key is ignored, not refused, so the mode change goes through and the
        // stored key stays. That is why key_valid is still true in the next reply.
        EXPECT_EQ(status_of(request("POST", "/api/access?mode=enabled&key=abcdefghijkl", token)), 200);
        EXPECT_EQ(body_of(request("GET", "/api/access")), "{\"mode\":\"enabled\",\"key_valid\":true}\n");
    });
}

// A key comes back in the X-API-Token header, where control characters and line breaks have no
// place and outer spaces are trimmed. The decoded keys have 5 or 6 characters, within the allowed
// 4 to 10, so a 400 here is about the characters and not the length. A space inside, as in "ab
// cd", survives the header.
TEST(WebServer, KeysNoClientCouldSendBackAreRefused) {
    webtest::run(open_mode, [] {
        struct Case {
            const char* key;
            int status;
        } cases[] = {
            {"ab%01cd", 400}, {"ab%09cd", 400}, {"ab%7fcd", 400}, {"%20abcd", 400}, {"abcd%20", 400},
            {"ab%0d%0acd", 400}, {"ab%20cd", 200},
        };
        for(const Case& c : cases) {
            std::string reply = request("POST", "/api/access", "", std::string("mode=enabled&key=") + c.key);
            EXPECT_EQ(status_of(reply), c.status) << c.key << "\n" << reply;
        }
    });
}

// Five wrong keys get 403 each and the sixth try gets 429. The hold runs 60 seconds from there,
// and Retry-After gives what is left of it.
TEST(WebServer, WrongKeysHoldThePeerOffForAMinuteAndAreLoggedOnce) {
    webtest::run(open_mode, [] {
        ASSERT_EQ(status_of(request("POST", "/api/access", "", "mode=key&key=s3cret")), 200);
        // Created after the key change, so the counts below cover only what the guesses write.
        tavotest::LogCapture log;
        const std::string wrong = "X-API-Token: guess\r\n", right = "X-API-Token: s3cret\r\n";
        for(int i = 0; i < 5; i++) EXPECT_EQ(status_of(request("GET", "/api/version", wrong)), 403) << i;
        std::string reply = request("GET", "/api/version", wrong);
        EXPECT_EQ(status_of(reply), 429) << reply;
        EXPECT_EQ(body_of(reply), "{\"error\":\"Too Many Requests\"}\n");
        EXPECT_EQ(header_of(reply, "Retry-After"), "60");
        EXPECT_EQ(status_of(request("GET", "/api/version", right)), 429);  // even the right key, for now
        EXPECT_EQ(status_of(request("GET", "/api/version")), 403);         // no key: nothing to guess
        // Six wrong tries and one right key during the hold have left a single line.
        EXPECT_EQ(count(log.text, "wrong API key"), 1U) << log.text;
        // 30 of the 60 seconds have passed, so Retry-After must say 30. The requests refused in
        // the meantime must not have started the minute again.
        tavo_delay_ms(30000);
        reply = request("GET", "/api/version", right);
        EXPECT_EQ(status_of(reply), 429);
        EXPECT_EQ(header_of(reply, "Retry-After"), "30") << reply;
        // 30 and 31 seconds make 61, just past the end of the hold.
        tavo_delay_ms(31000);
        EXPECT_EQ(status_of(request("GET", "/api/version", right)), 200);
        // Guessing starts over after the hold: this is a 403 again and not a 429, and it brings
        // the second log line.
        EXPECT_EQ(status_of(request("GET", "/api/version", wrong)), 403);
        EXPECT_EQ(count(log.text, "wrong API key"), 2U) << log.text;
    });
}

// A page of another site in the user's browser: refused whatever it asks, unless it has the key.
TEST(WebServer, RequestsFromAnotherSiteNeedTheKey) {
    webtest::run(open_mode, [] {
        // Asks for the mode that is already set, so the rows that succeed leave the state
        // unchanged for the rows after them.
        const std::string change = "mode=enabled";
        const std::string other = "Origin: http://attacker.example\r\n";
        // A complete WebSocket handshake, so that the 403 comes from the foreign origin and not
        // from an upgrade the server could not accept.
        const std::string upgrade =
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n";
        struct Case {
            const char* method;
            const char* path;
            std::string headers;
            int status;
        } cases[] = {
            {"POST", "/api/access", other, 403},
            {"POST", "/api/access", "Origin: null\r\n", 403},
            {"POST", "/api/access", "Origin: http://192.168.7.1.attacker.example\r\n", 403},
            {"PUT", "/api/access", other, 403},
            {"DELETE", "/api/access", other, 403},
            {"GET", "/api/access", other, 403},
            {"GET", "/api/version", other, 403},
            {"GET", "/api/input", other + upgrade, 403},
            {"GET", "/api/screen/ws", other + upgrade, 403},
            {"GET", "/api/access", other + "X-API-Token: abcx\r\n", 403},
            {"POST", "/api/access", other + "X-API-Token: abcd\r\n", 200},  // the key opens it
            {"GET", "/api/version", other + "X-API-Token: abcd\r\n", 200},
            {"OPTIONS", "/api/access", other, 200},  // a preflight, before a request with the key
            {"POST", "/api/access", "Origin: http://192.168.7.1\r\n", 200},  // the device's own page
            {"POST", "/api/access", "", 200},                                 // curl, scripts
        };
        // The body goes along with the GET and OPTIONS rows too. The origin that merely begins
        // with the device's address must fail, which shows that the whole host is compared. Only
        // one row sends a wrong key, well below the number that starts a hold-off.
        for(const Case& c : cases) {
            std::string reply = request(c.method, c.path, c.headers, change);
            EXPECT_EQ(status_of(reply), c.status) << c.method << " " << c.path << " " << c.headers << "\n" << reply;
            expect_cors(reply);
        }
        // Tries a change that would show: had the refused request taken effect, the next one would
        // not report "enabled".
        std::string reply = request("POST", "/api/access", other, "mode=disabled");
        EXPECT_EQ(body_of(reply), "{\"error\":\"Forbidden\"}\n");
        EXPECT_EQ(body_of(request("GET", "/api/access")), "{\"mode\":\"enabled\",\"key_valid\":true}\n");
    });
}

// A name that a rebinding DNS points at the device is not one of the device's names.
TEST(WebServer, RequestsForAnotherHostAreRefused) {
    // The Host alone decides here. An Origin that agrees with a foreign Host does not help, and
    // neither does the right key. The port is not compared, and letter case in "LocalHost" makes
    // no difference.
    webtest::run(open_mode, [] {
        struct Case {
            const char* head;  // after the request line
            int status;
        } cases[] = {
            {"Host: evil.example\r\n", 403},
            {"Host: evil.example\r\nOrigin: http://evil.example\r\n", 403},
            {"Host: evil.example:80\r\nOrigin: http://evil.example:80\r\nX-API-Token: abcd\r\n", 403},
            {"Host: 192.168.7.1.nip.io\r\n", 403},
            {"Host: zelkora.local\r\n", 403},  // no USB network here to announce a name
            {"Host: \r\n", 403},
            {"Host: 192.168.7.1\r\n", 200},
            {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", 200},
            {"Host: localhost:8080\r\n", 200},
            {"Host: LocalHost\r\n", 200},
            {"Host: [::1]:8080\r\n", 200},
            {"", 200},  // HTTP/1.0 clients may send no Host
        };
        for(const Case& c : cases) {
            // Built by hand so that the row has full control over the Host header, including
            // leaving it out.
            std::string reply = lwipclient::exchange(80,
                std::string("GET /api/version HTTP/1.1\r\nConnection: close\r\n") + c.head + "\r\n");
            EXPECT_EQ(status_of(reply), c.status) << c.head << "\n" << reply;
        }
    });
}

// Asks the storage service from within as_web_server and hands the result out through a captured
// local. The closure therefore has to finish before as_web_server returns. The record is opened
// and closed in the same closure.
bool exists(const char* path) {
    bool found = false;
    webtest::as_web_server([&] {
        found = storage_common_exists(static_cast<Storage*>(tavo_record_open(RECORD_STORAGE)), path);
        tavo_record_close(RECORD_STORAGE);
    });
    return found;
}

// A NUL cuts a decoded value short: "/ext/x%00/../../int" would make "/ext/x".
TEST(WebServer, NulsInAQueryAreRefused) {
    webtest::run(open_mode, [] {
        // The NUL stands in a value, in a parameter's name, alone, and in a parameter the route
        // does not need. One anywhere refuses the whole query.
        const char* queries[] = {
            "path=/ext/x%00/../../int", "path=/ext/x%00", "path=%00", "path=/ext/x&%00=1", "%00", "path=/ext/x&a=%00",
            "path=/ext/x%00abc",
        };
        for(const char* query : queries) {
            std::string reply = request("POST", std::string("/api/storage/mkdir?") + query);
            EXPECT_EQ(status_of(reply), 400) << query << "\n" << reply;
            EXPECT_EQ(body_of(reply), "{\"error\":\"Bad Request\"}\n") << query;
        }
        // The NUL is appended as a character because a string literal converted to std::string
        // would end at it. This is the undecoded byte in the request line, not its %00 form.
        const std::string raw = std::string("POST /api/storage/mkdir?path=/ext/x") + '\0' +
                                "/ HTTP/1.1\r\nHost: 192.168.7.1\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(status_of(lwipclient::exchange(80, raw)), 400);
        EXPECT_EQ(status_of(request("POST", "/api/display/brightness?front=50&back=%00")), 400);
        // None of the refused requests may have created the folder that the shortened path names.
        EXPECT_FALSE(exists("/ext/x"));
        // "%2500" decodes once to the three characters "%00", a legal name. Decoding it a second
        // time would make a NUL of it.
        EXPECT_EQ(status_of(request("POST", "/api/storage/mkdir?path=/ext/x%2500")), 200);  // a "%" is a name's
        EXPECT_TRUE(exists("/ext/x%00"));
    });
}

// Mode 2 is key mode. The key given in plain text works from the first request on, and by then the
// file already holds the hashed form, with 4 for the length of "wxyz".
TEST(WebServer, PlainKeyFoundAtStartIsReplaced) {
    webtest::run([] { webtest::write_file("/data/access.json", "{\"access_mode\": 2, \"access_key\": \"wxyz\"}"); },
        [] {
            EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: wxyz\r\n")), 200);
            std::string file = webtest::read_file("/data/access.json");
            EXPECT_EQ(file.find("wxyz"), std::string::npos) << file;
            EXPECT_NE(file.find("sha256$4$"), std::string::npos) << file;
        });
}

// One walk through the modes from "enabled" with the key "abcd", as a client on another network
// sees it: what each change needs, and what the API asks of the next request.
TEST(WebServer, AccessModeChangesNeedWhatTheirModeNeeds) {
    webtest::run(open_mode, [] {
        struct Step {
            const char* change;  // body of POST /api/access
            const char* token;   // X-API-Token of the change ("" none)
            int status;
            const char* mode;    // GET /api/access afterwards
            const char* key;     // the key the API takes afterwards
            int bare;            // GET /api/version without a token afterwards
        } steps[] = {
            {"mode=key", "", 400, "enabled", "abcd", 200},                 // key mode without a key
            {"mode=key&key=abc", "", 400, "enabled", "abcd", 200},         // too short
            {"mode=key&key=abcdefghijk", "", 400, "enabled", "abcd", 200}, // too long
            {"mode=open&key=wxyz", "", 400, "enabled", "abcd", 200},
            {"key=wxyz", "", 400, "enabled", "abcd", 200},                 // no mode
            {"mode=key&key=s3cret", "", 200, "key", "s3cret", 403},
            {"mode=enabled", "s3cret", 200, "enabled", "s3cret", 200},     // the stored key is kept
            {"mode=key&key=abcdefghij", "", 200, "key", "abcdefghij", 403}, // ten characters
            {"mode=key&key=w%20xyz", "abcdefghij", 200, "key", "w xyz", 403}, // form-encoded
            {"mode=enabled&key=wxyz", "w xyz", 200, "enabled", "wxyz", 200},
        };
        // The state carries over from row to row: a row's token is the key that the row before
        // left behind, so rows cannot be moved or dropped on their own. A refused change has to
        // leave both mode and key as they were.
        for(const Step& step : steps) {
            const std::string token = *step.token ? std::string("X-API-Token: ") + step.token + "\r\n" : "";
            std::string reply = request("POST", "/api/access", token, step.change);
            EXPECT_EQ(status_of(reply), step.status) << step.change << "\n" << reply;
            const std::string key = std::string("X-API-Token: ") + step.key + "\r\n";
            // In enabled mode the state is read without a token. In key mode it is read with the
            // row's key, so the reply also proves that this key is the one in force.
            EXPECT_EQ(body_of(request("GET", "/api/access", step.bare == 200 ? "" : key)),
                std::string("{\"mode\":\"") + step.mode + "\",\"key_valid\":true}\n") << step.change;
            EXPECT_EQ(status_of(request("GET", "/api/version")), step.bare) << step.change;
            if(step.bare == 403) {
                // The first key must not open the API once another has replaced it. Three rows get
                // here, which stays within the five wrong tries a peer has before it is held off;
                // more such rows could turn the 403 into 429.
                EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: abcd\r\n")), 403) << step.change;
            }
        }
        // A client that kept its connection open meets the new mode with its next request.
        int kept = lwipclient::connect_to(80, 5);
        ASSERT_GE(kept, 0);
        // No "Connection: close" here, unlike in the hand-built requests above, or the server
        // would end the connection after the first reply.
        const std::string version = "GET /api/version HTTP/1.1\r\nHost: 192.168.7.1\r\n\r\n";
        ASSERT_TRUE(lwipclient::send_all(kept, version));
        EXPECT_EQ(status_of(lwipclient::receive_reply(kept)), 200);
        EXPECT_EQ(status_of(request("POST", "/api/access", "", "mode=key&key=wxyz")), 200);
        ASSERT_TRUE(lwipclient::send_all(kept, version));
        EXPECT_EQ(status_of(lwipclient::receive_reply(kept)), 403);
        lwip_close(kept);
        // Disabled shuts this network out, the access route included.
        EXPECT_EQ(status_of(request("POST", "/api/access", "X-API-Token: wxyz\r\n", "mode=disabled")), 200);
        // The token is the right one and still gets 403. The mode cannot be changed back from
        // here, so this comes last.
        EXPECT_EQ(status_of(request("GET", "/api/access", "X-API-Token: wxyz\r\n")), 403);
        const std::string file = webtest::read_file("/data/access.json");
        // The server puts a tab after the colon, while the files written by the tests have a space
        // there.
        EXPECT_NE(file.find("\"access_mode\":\t0"), std::string::npos) << file;
    });
}

struct StoredAccess {
    const char* name;
    const char* file;
    int bare;   // GET /api/version without a token
    int keyed;  // with the token "abcd" (or the ten-letter key)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoredAccess. Without it a failure would print the row as raw bytes.
void PrintTo(const StoredAccess& row, std::ostream* os) { *os << row.name; }

class WebServerStoredAccess : public ::testing::TestWithParam<StoredAccess> {};

// What a start makes of the access file: a mode needs a key of 4 to 10 characters.
TEST_P(WebServerStoredAccess, StartReadsTheModeAndItsKey) {
    const StoredAccess row = GetParam();
    webtest::run([row] { webtest::write_file("/data/access.json", row.file); }, [row] {
        EXPECT_EQ(status_of(request("GET", "/api/version")), row.bare);
        // Any file that contains the ten letters is tried with them. For "key_of_eleven" that is
        // the stored key without its last letter, so a server that cut the key to ten characters
        // would let it in and fail the row.
        const std::string key = std::string(row.file).find("abcdefghij") != std::string::npos ? "abcdefghij" : "abcd";
        EXPECT_EQ(status_of(request("GET", "/api/version", "X-API-Token: " + key + "\r\n")), row.keyed);
    });
}

// A file with an unusable key or an unknown mode shuts the API with and without a token; it does
// not fall back to open access. The row names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, WebServerStoredAccess,
    ::testing::Values(StoredAccess{"enabled", "{\"access_mode\": 1, \"access_key\": \"abcd\"}", 200, 200},
        StoredAccess{"key", "{\"access_mode\": 2, \"access_key\": \"abcd\"}", 403, 200},
        StoredAccess{"key_of_ten", "{\"access_mode\": 2, \"access_key\": \"abcdefghij\"}", 403, 200},
        StoredAccess{"key_of_three", "{\"access_mode\": 2, \"access_key\": \"abc\"}", 403, 403},
        StoredAccess{"key_of_eleven", "{\"access_mode\": 2, \"access_key\": \"abcdefghijk\"}", 403, 403},
        StoredAccess{"enabled_without_key", "{\"access_mode\": 1}", 403, 403},
        StoredAccess{"unknown_mode", "{\"access_mode\": 3, \"access_key\": \"abcd\"}", 403, 403},
        StoredAccess{"disabled", "{\"access_mode\": 0, \"access_key\": \"abcd\"}", 403, 403}),
    [](const ::testing::TestParamInfo<StoredAccess>& info) { return std::string(info.param.name); });

// Sends a full handshake on a connected socket and returns the reply's head. The socket stays open
// and remains the caller's to close.
std::string ws_upgrade(int s) {
    lwipclient::send_all(s,
        "GET /ws_test HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return lwipclient::receive_reply(s);
}

// Builds one final text frame: 0x81, the length with the mask bit, the mask 1 2 3 4, then each
// byte XORed with its mask byte. For "hello" the length byte is 0x85 and 'h' (0x68) becomes 0x69.
// The text must stay below 126 bytes, as larger values in that field announce a longer length
// field.
std::string masked_text(const std::string& text) {
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for(size_t i = 0; i < text.size(); i++) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    return frame;
}

// Server frames are unmasked and short here: two header bytes and the text.
std::string frame_text(const std::string& frames, size_t* at) {
    // With less than a frame header left, the result is empty and *at does not move. Otherwise *at
    // ends up just past this frame, ready for the next call.
    if(frames.size() < *at + 2) return "";
    size_t n = static_cast<uint8_t>(frames[*at + 1]) & 0x7f;
    std::string text = frames.substr(*at + 2, n);
    *at += 2 + n;
    return text;
}

// Starts on a fresh card, where the API refuses this network: /ws_test lies outside "/api" and
// still upgrades.
TEST(WebServer, WebSocketTestEchoesTicksAndIsCapped) {
    webtest::run(nullptr, [] {
        int s = lwipclient::connect_to(80);
        ASSERT_EQ(status_of(ws_upgrade(s)), 101);
        lwipclient::send_all(s, masked_text("hello"));
        // 7 bytes are the echo frame: two of header and the five letters.
        std::string frames = lwipclient::receive(s, 7);
        size_t at = 0;
        EXPECT_EQ(frame_text(frames, &at), "hello");
        frames += lwipclient::receive(s, at + 6);
        EXPECT_EQ(frame_text(frames, &at), "Tick");
        int others[4];
        // The first socket and these three fill the four places, so the next upgrade gets 503.
        for(int i = 0; i < 3; i++) {
            others[i] = lwipclient::connect_to(80);
            EXPECT_EQ(status_of(ws_upgrade(others[i])), 101);
        }
        others[3] = lwipclient::connect_to(80);
        EXPECT_EQ(status_of(ws_upgrade(others[3])), 503);
        for(int other : others) lwip_close(other);
        lwip_close(s);
        // Gives the server time to notice that the sockets were closed and to free their places.
        tavo_delay_ms(100);
        s = lwipclient::connect_to(80);
        EXPECT_EQ(status_of(ws_upgrade(s)), 101);  // the closed ones left their places
        lwip_close(s);
    });
}

TEST(WebServer, SlowClientsAreTimedOut) {
    webtest::run(open_mode, [] {
        // Two kinds of slowness: this client never finishes its request head, the other completes
        // a request and then stays silent on its open connection. The first is told 408, the
        // second is simply closed.
        int half_head = lwipclient::connect_to(80, 70);
        lwipclient::send_all(half_head, "GET /api/version HT");
        int idle = lwipclient::connect_to(80, 70);
        lwipclient::send_all(idle, "GET /api/version HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(lwipclient::receive_reply(idle)), 200);
        tavo_delay_ms(12000);
        std::string reply = lwipclient::receive(half_head);
        EXPECT_EQ(status_of(reply), 408) << reply;
        lwip_close(half_head);
        // An empty result could also mean that the client's own limit ran out, so the time spent
        // waiting tells the two apart.
        const uint32_t before = tavo_get_tick();
        EXPECT_EQ(lwipclient::receive(idle), "");  // closed by the server, not by the time limit
        EXPECT_LT(tavo_get_tick() - before, 60000u);
        lwip_close(idle);
    });
}

}  // namespace
