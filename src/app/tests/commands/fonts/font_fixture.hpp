#pragma once
// What the font command tests share: a font folder whose set adds the family "Test Face" (two
// downloadable faces, A.ttf of 300 bytes and B.ttf of 700), a stand-in service, a stage context and a Desktop over that folder.

#include "app/interface/registry.hpp"
#include "app/jobs/account_state.hpp"
#include "app/tests/channels.hpp"
#include "cloud/frame.hpp"
#include "cloud/tests/client_fixture.hpp"
#include "desktop/desktop.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "renderer/fonts/fontset.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tovana::app::fonts::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using pipeline::stages::service::TovanaContext;

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The smallest face the font system takes: an sfnt with one table, a 'maxp' that counts one
// glyph, padded with zeros to `size` bytes (at least 36).
inline std::vector<std::uint8_t> tiny_face(std::size_t size) {
  static constexpr std::uint8_t kHead[] = {
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,  // 1 table
      'm',  'a',  'x',  'p',  0x00, 0x00, 0x00, 0x00,                          // tag, checksum
      0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x06,                          // offset 28, 6 bytes
      0x00, 0x00, 0x50, 0x00, 0x00, 0x01};                                     // v0.5, 1 glyph
  std::vector<std::uint8_t> bytes(std::max(size, sizeof kHead), 0);
  std::copy(std::begin(kHead), std::end(kHead), bytes.begin());
  return bytes;
}

class FontCommandsFixture : public cloud::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    face_a_ = tiny_face(300);
    face_b_ = tiny_face(700);
    face_b_[699] = 1;  // another file than A
    renderer::FontSet set = *renderer::FontSet::builtin();
    renderer::SetFamily test;
    test.family = "Test Face";
    test.languages = {"en"};
    test.faces.push_back(face("A.ttf", face_a_));
    test.faces.push_back(face("B.ttf", face_b_));
    set.families.push_back(std::move(test));
    ASSERT_TRUE(set.save(folder()));
    context_ = std::make_shared<TovanaContext>(
        std::move(TovanaContext(make_client(false), "detector.onnx"))
            .with_settings_file(settings_.path() / "settings.json"));
  }

  static renderer::SetFace face(std::string file, const std::vector<std::uint8_t>& bytes) {
    renderer::SetFace f;
    f.file = std::move(file);
    f.bytes = bytes.size();
    f.sha256 = cloud::sha256_hex(bytes);
    return f;
  }

  // The Desktop over the font folder, made once what the folder holds is ready, and a handle
  // that manages it and the account state.
  std::shared_ptr<desktop::Desktop> open_desktop(std::optional<fs::path> fonts) {
    auto make = [fonts]() -> runtime::Task<tl::expected<std::shared_ptr<desktop::Desktop>,
                                                        desktop::Error>> {
      co_return desktop::Desktop::create(fonts);
    };
    auto made = rt_.block_on(make());
    EXPECT_TRUE(made) << made.error().full_text();
    // A handle of its own: the state registers each type once.
    app_ = std::make_shared<AppHandle>(rt_);
    app_->state().manage(std::make_shared<AccountState>(context_));
    app_->state().manage(*made);
    return *made;
  }
  std::shared_ptr<desktop::Desktop> open_desktop() { return open_desktop(folder()); }

  void serve(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    service_.answer("GET", "/fonts/" + file, {cloud::testing::Reply::bytes(as_text(bytes), "font/ttf")});
  }

  // The command's answer; its error's text for a failure.
  template <class Body>
  tl::expected<CommandValue, std::string> run(Body body, std::vector<Json> values,
                                              std::shared_ptr<Channel> channel = nullptr) {
    Arguments args;
    for (auto& v : values)
      args.push(std::move(v), nullptr);
    if (channel) args.push(Json(0), std::move(channel));
    auto done = rt_.block_on(body(app_, std::move(args)));
    if (!done) return tl::make_unexpected(done.error().display());
    return std::move(*done);
  }

  fs::path folder() const { return fonts_.path(); }

  storage::testing::TempDir fonts_;
  storage::testing::TempDir settings_;
  std::vector<std::uint8_t> face_a_;
  std::vector<std::uint8_t> face_b_;
  std::shared_ptr<TovanaContext> context_;
  std::shared_ptr<AppHandle> app_;
};

}  // namespace tovana::app::fonts::testing
