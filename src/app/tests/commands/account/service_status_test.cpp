/*
 * Tests get_service_status and get_models against the scripted service through the process-wide
 * TovanaContext. SetUp installs that context only when none is installed yet, then points it at a
 * new signed-out client for every test. Status answers pass through unchanged, and any other
 * outcome becomes unreachable with a warning. Models are fetched only when refresh is asked for
 * and otherwise come from the cache, with the user's default model added as reader_default.
 */
#include "app/commands/account/service_status.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "pipeline/context/tovana_context.hpp"

#include <gtest/gtest.h>

namespace tovana::app::account {
namespace {

using cloud::testing::Reply;
using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

// Prices are camelCase here; the models answer renames them to snake_case and writes the integer 1
// as 1.0.
constexpr const char* kModels =
    R"({"models":[{"id":"m1","readPagePrice":1.5,"pagePrice":1,"linePrice":0.1,"base":true},)"
    R"({"id":"m2","readPagePrice":3,"pagePrice":2,"linePrice":0.2,"base":false}],"default":"m1"})";

// The process has one stage context; each test points its client at the test's own stand-in.
class ServiceCommands : public cloud::test::ClientFixture {
 protected:
  // The installed context outlives each test, so the install assertion only runs on the first test
  // to get here; every test swaps in a client made by make_client(false).
  void SetUp() override {
    ClientFixture::SetUp();
    if (!TovanaContext::installed()) {
      auto context = std::make_shared<TovanaContext>(make_client(false), "detector.onnx");
      ASSERT_TRUE(TovanaContext::install(context));
    }
    context_ = TovanaContext::installed();
    rt_.block_on(context_->set_client(make_client(false)));
  }
  // Both commands are called with a null app handle, so they work from the installed context
  // alone.
  CommandResult status() { return rt_.block_on(get_service_status(nullptr, Arguments())); }
  // The only argument is the refresh flag; no channel is passed with it.
  CommandResult models(bool refresh) {
    Arguments args;
    args.push(Json(refresh), nullptr);
    return rt_.block_on(get_models(nullptr, std::move(args)));
  }
  std::shared_ptr<TovanaContext> context_;
};

// The first reply is a valid record and passes through; {"imaging":1} has the wrong type and
// becomes unreachable with one warning. Connections are refused before the 502 reply is ever asked
// for, which adds a second warning carrying an error text.
TEST_F(ServiceCommands, StatusPassesThroughOrIsUnreachable) {
  service_.answer("GET", "/api/v1/status",
                  {Reply::json(R"({"imaging":"busy","since":"2026-12-01T10:00:00Z"})"),
                   Reply::json(R"({"imaging":1})"), Reply::status_only(502)});
  EXPECT_EQ(status()->json().dump(), R"({"imaging":"busy","since":"2026-12-01T10:00:00Z"})");
  EXPECT_EQ(status()->json().dump(), R"({"imaging":"unreachable","since":null})");
  EXPECT_EQ(capture_->with_message("Tovana's status is not known").size(), 1u);

  service_.refuse_connections();
  EXPECT_EQ(status()->json().dump(), R"({"imaging":"unreachable","since":null})");
  const auto warnings = capture_->with_message("Tovana's status is not known");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_FALSE(warnings.back().field("error").empty());
}

// The first refresh sends no Authorization header because the client was made signed out; a
// non-refreshing call makes no request, and a refresh that meets a 502 fails with the status in
// its message.
TEST_F(ServiceCommands, ModelsComeFromTheCacheUntilRefreshed) {
  service_.answer("GET", "/api/v1/models", {Reply::json(kModels), Reply::status_only(502)});
  // The first call of the process fetches (nothing is cached yet); signed out, without a token.
  auto first = models(true);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->json().dump(),
            R"({"models":[{"id":"m1","read_page_price":1.5,"page_price":1.0,"line_price":0.1,)"
            R"("base":true},{"id":"m2","read_page_price":3.0,"page_price":2.0,"line_price":0.2,)"
            R"("base":false}],"default":"m1","reader_default":null})");
  auto requests = service_.requests("GET", "/api/v1/models");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

  ASSERT_TRUE(models(false));
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 1u);

  auto failed = models(true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("502"), std::string::npos) << failed.error().display();
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 2u);

  // The user's default is answered whether or not the service offers it.
  ASSERT_TRUE(rt_.block_on(context_->set_default_model(std::string("elsewhere"))));
  // After the failed refresh the cache still holds the two models fetched first, and
  // reader_default is the stored default even though no offered model has that id.
  auto cached = models(false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->json()["models"].size(), 2u);
  EXPECT_EQ(cached->json()["reader_default"], "elsewhere");
  EXPECT_EQ(service_.requests("GET", "/api/v1/models").size(), 2u);
  // The default is cleared because the installed context carries into later tests.
  ASSERT_TRUE(rt_.block_on(context_->set_default_model(std::nullopt)));
}

}  // namespace
}  // namespace tovana::app::account
