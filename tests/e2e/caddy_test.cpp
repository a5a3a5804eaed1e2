// The real front server: Debian's Caddy asks the program before it makes a certificate for a name, then passes
// the requests on. A domain a place serves gets its site over TLS; one no place serves gets no handshake at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/served.h"
#include "support/wait.h"

namespace torvane {
namespace {

using testing::Program;

bool listening(int port) {
  testing::Conn c(port);
  return c.ok();
}

class CaddyInFront : public testing::Served {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/setup)";
    Served::SetUp();
    siteID = place("ann", "site");
    testing::spit(placeDir("ann", "site") + "/index.html", "the site over tls\n");
    testing::spit(lineFile(PlaceLoc{"ann", "site"}, ".domains"), "site.example\n");
    extraEnv = {{"TORVANE_SERVICE_DOMAIN", "torvane.test"}};
    start();

    // Caddy keeps everything below a folder of its own: no admin endpoint, no trust store, no system paths.
    home = dir.path() + "/caddy";
    std::filesystem::create_directories(home);
    httpsPort = testing::freePort();
    int httpPort = testing::freePort();
    std::string caddyfile = home + "/Caddyfile";
    std::string config = R"({
	admin off
	skip_install_trust
	http_port @HTTP@
	https_port @HTTPS@
	storage file_system @HOME@/data
	log {
		output file @HOME@/caddy.log
	}
	on_demand_tls {
		ask http://127.0.0.1:@SERVER@/caddy/ask
	}
}
https:// {
	tls internal {
		on_demand
	}
	reverse_proxy 127.0.0.1:@SERVER@
}
)";
    for (const auto& [word, value] :
         std::vector<std::pair<std::string, std::string>>{{"@HTTPS@", std::to_string(httpsPort)},
                                                          {"@HTTP@", std::to_string(httpPort)},
                                                          {"@HOME@", home},
                                                          {"@SERVER@", std::to_string(port)}})
      for (size_t at = 0; (at = config.find(word, at)) != std::string::npos; at += value.size())
        config.replace(at, word.size(), value);
    testing::spit(caddyfile, config);
    caddy = std::make_unique<Program>(
        "/usr/bin/caddy", std::vector<std::string>{"run", "--config", caddyfile, "--adapter", "caddyfile"},
        std::map<std::string, std::string>{
            {"@HOME@", home}, {"XDG_DATA_HOME", home + "/xdg-data"}, {"XDG_CONFIG_HOME", home + "/xdg-config"}},
        home);
    ASSERT_TRUE(
        testing::eventually([&] { return listening(httpsPort) || caddy->wait(0) != -1; }, std::chrono::seconds(20)) &&
        listening(httpsPort))
        << caddy->stderrText() << testing::slurp(home + "/caddy.log");
  }

  // curl through Caddy for the host, checking the certificate against Caddy's own local authority. The exit
  // status of curl and what it fetched.
  std::pair<int, std::string> through(const std::string& host) {
    std::string out = home + "/fetched";
    std::filesystem::remove(out);
    std::string root = home + "/data/pki/authorities/local/root.crt";
    auto [status, err] = testing::runProgram(
        "/usr/bin/curl",
        {"-sS", "--max-time", "15", "--resolve", host + ":" + std::to_string(httpsPort) + ":127.0.0.1", "--cacert",
         root, "-o", out, "https://" + host + ":" + std::to_string(httpsPort) + "/"},
        {{"@HOME@", home}}, home);
    return {status, testing::slurp(out) + err};
  }

  std::string home, siteID;
  int httpsPort = 0;
  std::unique_ptr<Program> caddy;
};

TEST_F(CaddyInFront, AServedDomainGetsItsSiteAndAnUnservedOneNoHandshake) {
  auto [served, body] = through("site.example");
  EXPECT_EQ(served, 0) << body << testing::slurp(home + "/caddy.log");
  EXPECT_EQ(body, "the site over tls\n");
  // The www. name of a served domain is asked about and served too.
  auto [www, wwwBody] = through("www.site.example");
  EXPECT_EQ(www, 0) << wwwBody;
  EXPECT_EQ(wwwBody, "the site over tls\n");

  auto [unserved, why] = through("nobody.example");
  EXPECT_NE(unserved, 0);
  EXPECT_NE(why.find("SSL"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(home + "/fetched"));
  EXPECT_FALSE(std::filesystem::exists(home + "/data/certificates/local/nobody.example"));
  EXPECT_TRUE(std::filesystem::exists(home + "/data/certificates/local/site.example"));

  // The answer is the program's: once the place takes a name, the same Caddy serves it.
  auto [before, refused] = through("ann.torvane.test");
  EXPECT_NE(before, 0) << refused;
  auto line = testing::fetch(port, "PUT", "/" + keyOf("ann") + "/" + siteID + "/.domains/ann.torvane.test");
  ASSERT_EQ(line.status, 204) << line.body;
  auto [after, site] = through("ann.torvane.test");
  EXPECT_EQ(after, 0) << site;
  EXPECT_EQ(site, "the site over tls\n");
}

}  // namespace
}  // namespace torvane
