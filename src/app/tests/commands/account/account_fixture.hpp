#pragma once
// The account commands against the stand-in service on a driven clock: an application handle
// with AccountState over a stage context of its own (not the installed one), whose browser is a
// recorder.

#include "app/jobs/account_state.hpp"
#include "app/tests/channels.hpp"
#include "cloud/tests/client_fixture.hpp"
#include "pipeline/context/tovana_context.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::app::account::test {

using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

class AccountFixture : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    context_ = std::make_shared<TovanaContext>(make_client(false), "detector.onnx");
    auto opened = opened_;
    auto browser = [opened](const std::string& url) -> tl::expected<void, Error> {
      std::lock_guard lock(opened->mutex);
      opened->urls.push_back(url);
      return {};
    };
    app_->state().manage(std::make_shared<AccountState>(context_, browser));
  }

  // A client lock holder with the token, as after a sign-in.
  void sign_in_context() {
    ASSERT_TRUE(rt_.block_on(context_->save_token(cloud::SecretString("user-token"))));
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(opened_->mutex);
    return opened_->urls;
  }

  struct Opened {
    std::mutex mutex;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>(rt_);
  std::shared_ptr<TovanaContext> context_;
};

}  // namespace tovana::app::account::test
