#pragma once
// A stage context on a client pointed at the stand-in service, a page in a small scene, and a
// page image, for the tests of the calls that name a page to the service.

#include "pipeline/context/tovana_context.hpp"
#include "pipeline/stages/detection/detect.hpp"
#include "pipeline/stages/detection/mask.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/tests/client_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tovana::pipeline::testing {

using cloud::testing::Reply;

class ServicePages : public cloud::test::ClientFixture {
 protected:
  struct Scenes : SceneFixture {
    void TestBody() override {}
    using SceneFixture::add_mask;
    using SceneFixture::scene_;
    using SceneFixture::set_project;
    using SceneFixture::snap;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    context_ = std::make_shared<stages::service::TovanaContext>(make_client(), "no-detector.onnx");
    override_.emplace(context_);
    scenes_.scene_.page(page_);
    service_.answer("GET", "/api/v1/models",
                    {Reply::json(R"({"models":[{"id":"m1","readPagePrice":1,"pagePrice":1,)"
                                 R"("linePrice":0.1,"base":true}],"default":"m1"})")});
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  // A 120 x 90 RGB page whose pixels all differ: red is 2x, green 2y, blue 100.
  static std::shared_ptr<const resize::AnyImage> page_image(std::uint32_t w = 120,
                                                            std::uint32_t h = 90) {
    resize::Rgb8 rgb(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        rgb.at(x, y, 0) = static_cast<std::uint8_t>(2 * x);
        rgb.at(x, y, 1) = static_cast<std::uint8_t>(2 * y);
        rgb.at(x, y, 2) = 100;
      }
    return std::make_shared<const resize::AnyImage>(std::move(rgb));
  }

  // The hash the detection stage registers the page under.
  std::string registered_hash(const scene::Snapshot& snapshot,
                              const std::shared_ptr<const resize::AnyImage>& image) {
    const auto masked = mask::masked(snapshot, page_, image).value();
    return cloud::Client::image_hash(stages::service::detect::segment_input(*masked).value().jpeg);
  }

  // A first step that hands out the ticket `name` with `fields`, and an upload that answers `body`.
  void two_steps(const std::string& path, const std::string& name, nlohmann::json fields,
                 nlohmann::json body) {
    service_.answer("POST", path, [this, name, fields](const cloud::testing::Request&) {
      return service_.ticket_reply(name, fields);
    });
    service_.answer("POST", "/tickets/" + name, {Reply::json(body)});
  }

  std::shared_ptr<stages::service::TovanaContext> context_;
  std::optional<stages::service::TovanaContext::Override> override_;
  Scenes scenes_;
  const EntityId page_ = eid(1);
};

}  // namespace tovana::pipeline::testing
