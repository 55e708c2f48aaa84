#pragma once
// A small volume for whole runs against the stand-in service with the small test detector models:
// grey pages with a white balloon holding the source's lettering, and the service's answers for
// their segmentation, reading and translation.

#include "pipeline/images/image_encode.hpp"
#include "resize/image.hpp"

#include "cloud/testing/stand_in.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tovana::pipeline::testing {

constexpr std::uint32_t kVolumeWidth = 200, kVolumeHeight = 160;
// Where the test detector finds text on every page (its box as fractions of the page), and the
// balloon the stand-in segmentation answers around it.
struct Rect {
  std::uint32_t x0, y0, x1, y1;
  bool contains(std::uint32_t x, std::uint32_t y) const {
    return x >= x0 && x < x1 && y >= y0 && y < y1;
  }
};
constexpr Rect kText{20, 16, 60, 32};
constexpr Rect kBalloon{10, 6, 70, 42};

// The lettering of the source: dark strokes in the text box.
inline bool stroke(std::uint32_t x, std::uint32_t y) {
  return kText.contains(x, y) && x >= 24 && x < 56 && y >= 19 && y < 29 && x % 4 < 2;
}

// A page of the given grey with a white balloon holding the source's lettering.
inline resize::Grey8 page_image(std::uint8_t ground) {
  resize::Grey8 image(kVolumeWidth, kVolumeHeight);
  for (std::uint32_t y = 0; y < kVolumeHeight; ++y) {
    for (std::uint32_t x = 0; x < kVolumeWidth; ++x) {
      std::uint8_t v = ground;
      if (kBalloon.contains(x, y)) v = 255;
      if (stroke(x, y)) v = 20;
      image.at(x, y) = v;
    }
  }
  return image;
}

// The models, one segmentation ticket per page (each its own page id), the balloon, a line read
// for each text, and each line translated as "line " and its source.
inline void script_volume_service(cloud::testing::StandIn& service) {
  using cloud::testing::Reply;
  service.answer("GET", "/api/v1/models",
                 {Reply::json(R"({"models":[{"id":"m1","readPagePrice":1,"pagePrice":1,)"
                              R"("linePrice":0.1,"base":true}],"default":"m1"})")});
  auto segmented = std::make_shared<int>(0);
  service.answer("POST", "/api/v1/segment", [&service, segmented](const cloud::testing::Request&) {
    const std::string id = fmt::format("page-{}", ++*segmented);
    return service.ticket_reply("segment", {{"pageId", id}, {"credits", 1}, {"charged", true}});
  });
  service.answer("POST", "/tickets/segment", [](const cloud::testing::Request&) {
    const nlohmann::json balloon = {{kBalloon.x0, kBalloon.y0},
                                    {kBalloon.x1, kBalloon.y0},
                                    {kBalloon.x1, kBalloon.y1},
                                    {kBalloon.x0, kBalloon.y1}};
    return Reply::json(nlohmann::json{{"bubbles", nlohmann::json::array({balloon})},
                                      {"sfx", nlohmann::json::array()},
                                      {"glyphs", nlohmann::json::array()}});
  });
  service.answer("POST", "/api/v1/read", [&service](const cloud::testing::Request&) {
    return service.ticket_reply("read");
  });
  service.answer("POST", "/tickets/read", [](const cloud::testing::Request& r) {
    nlohmann::json segments = nlohmann::json::array();
    for (std::size_t k = 1; k < r.parts.size(); ++k)
      segments.push_back({{"id", k}, {"kind", "dialogue"}, {"source", fmt::format("行{}", k)}});
    return Reply::json(nlohmann::json{{"segments", segments}});
  });
  service.answer("POST", "/api/v1/translate", [&service](const cloud::testing::Request&) {
    return service.ticket_reply("translate", {{"model", "m1"}});
  });
  service.answer("POST", "/tickets/translate", [](const cloud::testing::Request& r) {
    const auto request = nlohmann::json::parse(r.parts.at(0).data);
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& line : request["lines"]) {
      lines.push_back(
          {{"id", line["id"]}, {"translation", "line " + line["source"].get<std::string>()}});
    }
    return Reply::json(nlohmann::json{{"lines", lines}});
  });
}

}  // namespace tovana::pipeline::testing
