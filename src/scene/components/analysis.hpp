#pragma once
// What analysis found on a page: regions with their kind, the detector's labels for a region and
// what reading measured of its text.
//
// A region's outline is the Geometry component of the same entity, which every region carries.

#include "scene/component.hpp"
#include "scene/components/provenance.hpp"
#include "scene/components/spatial.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::scene {

// The kind of an analysis region: a namespaced name; the set of kinds is open.
class RegionKind {
 public:
  static constexpr std::string_view kText = "dev.tovana.region.text";
  static constexpr std::string_view kBubble = "dev.tovana.region.bubble";
  static constexpr std::string_view kPanel = "dev.tovana.region.panel";
  static constexpr std::string_view kSfx = "dev.tovana.region.sfx";
  static constexpr std::string_view kMask = "dev.tovana.region.mask";
  static constexpr std::string_view kUnknown = "dev.tovana.region.unknown";

  // The kind, or Invalid "invalid region kind: {text}".
  static Result<RegionKind> create(std::string_view text);
  // One of the constants above; any other text is a programming fault.
  static RegionKind builtin(std::string_view text);

  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  void write(base::Writer& w) const;
  // Takes the stored text unchecked; the component's validation judges it.
  static base::Decoded<RegionKind> read(base::Reader& r);

  friend auto operator<=>(const RegionKind&, const RegionKind&) = default;

 private:
  explicit RegionKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Makes an entity an analysis region: a text area, a bubble, a panel, a sound effect, a mask.
struct Region {
  static constexpr std::string_view kKey = "dev.tovana.analysis.region";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  RegionKind kind;
  // Free text such as the detector's class name: at most 4096 bytes without NUL, may be empty.
  std::optional<std::string> label;

  // The origin, the kind, then "region label is invalid".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<Region> read(base::Reader& r);

  friend bool operator==(const Region&, const Region&) = default;
};

// One kind the detector saw in a region, with its score from 0 to 1.
struct DetectionLabel {
  RegionKind kind;
  float confidence = 0;

  void write(base::Writer& w) const;
  static base::Decoded<DetectionLabel> read(base::Reader& r);

  friend bool operator==(const DetectionLabel&, const DetectionLabel&) = default;
};

// What the detector said about a region, in the order it said it.
struct DetectionAnalysis {
  static constexpr std::string_view kKey = "dev.tovana.analysis.detection";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;

  Origin origin;
  std::vector<DetectionLabel> labels;

  // The origin, every label's kind, then every confidence ("detection confidence is invalid").
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<DetectionAnalysis> read(base::Reader& r);

  friend bool operator==(const DetectionAnalysis&, const DetectionAnalysis&) = default;
};

// Stored as revision 1 and the index.
enum class TextDirection : std::uint32_t { Unknown = 0, Horizontal = 1, Vertical = 2 };

// Four corners of a text line, stored as four Points one after the other.
using Quad = std::array<Point, 4>;

// What reading found about the text of a region.
struct OcrAnalysis {
  static constexpr std::string_view kKey = "dev.tovana.analysis.ocr";
  static constexpr std::uint32_t kSchema = 1;
  static constexpr bool kCarriesOrigin = true;
  static constexpr std::size_t kMaxQuads = 1'000'000;

  Origin origin;
  TextDirection direction = TextDirection::Unknown;
  // From 0 to 1.
  std::optional<float> confidence;
  // At most 1,000,000, every coordinate finite.
  std::vector<Quad> quads;

  // The origin, then "OCR analysis is invalid".
  Status validate() const;
  bool set_origin(Origin o) {
    origin = std::move(o);
    return true;
  }
  void write(base::Writer& w) const;
  static base::Decoded<OcrAnalysis> read(base::Reader& r);

  friend bool operator==(const OcrAnalysis&, const OcrAnalysis&) = default;
};

}  // namespace tovana::scene
