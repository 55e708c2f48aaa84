// The read lines written into the scene, and the PNG the reading and translation requests carry.

#include "pipeline/stages/reading/read_output.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/stages/reading/read_png.hpp"
#include "pipeline/tests/scenes.hpp"

#include "scene/components/text.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <optional>
#include <string>
#include <vector>

namespace tovana::pipeline::read {
namespace {

using scene::EntityId;
using testing::eid;

// Builds a language tag; value() on an invalid one fails the test.
scene::LanguageTag tag(std::string_view text) {
  return scene::LanguageTag::create(text).value();
}

// Starts every test from a page holding three lines with empty text content, the targets
// write_lines fills.
class WriteLines : public testing::SceneFixture {
 protected:
  WriteLines() {
    scene_.page(page_);
    for (int i = 0; i < 3; ++i) {
      scene_.add(page_, lines_[i]);
      set(lines_[i], scene::TextContent{});
    }
  }

  // Writing happens as the OCR producer, the same generation the tests compare roles and origins
  // against.
  scene::Generation ocr() { return stages::generation(stages::kOcrProducer, "tovana").value(); }

  // Every target gets the same box; only the line it names matters to writing.
  std::vector<ReadTarget> targets() {
    std::vector<ReadTarget> out;
    for (const EntityId& line : lines_)
      out.emplace_back(std::array<double, 4>{0, 0, 10, 10}, line);
    return out;
  }

  // The state after writing `lines` into the three targets.
  scene::State written(const ReadLines& lines) {
    // Writes into an uncommitted edit made as the OCR producer and returns the edit's state for
    // snapshot to read; a failed write is reported but the state still returned.
    const scene::Snapshot base = snap();
    scene::Edit edit = base.edit_as(ocr());
    auto done = write_lines(edit, base, targets(), lines, ocr());
    EXPECT_TRUE(done.has_value()) << done.error().full();
    return edit.state();
  }

  std::optional<scene::SourceText> source(const scene::State& state, const EntityId& line) {
    return snapshot(state).component<scene::SourceText>(line).value();
  }
  std::optional<std::string> role(const scene::State& state, const EntityId& line) {
    auto found = snapshot(state).component<scene::TextRole>(line).value();
    if (!found) return std::nullopt;
    return found->role;
  }

  EntityId page_ = eid(1);
  EntityId lines_[3] = {eid(2), eid(3), eid(4)};
};

TEST_F(WriteLines, WalksTargetsAndLinesTogetherAndSkipsEmptySlots) {
  // Two lines for three targets: slot one is written, the empty second slot is skipped and the
  // third target has no line at all.
  const scene::State state = written({ReadLine("dialogue", "one"), std::nullopt});
  auto first = source(state, lines_[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text.value, "one");
  ASSERT_NE(first->text.origin.generation(), nullptr);
  EXPECT_EQ(first->text.origin.generation()->producer.text(), stages::kOcrProducer);
  EXPECT_EQ(role(state, lines_[0]), "dev.tovana.text.dialogue");
  EXPECT_FALSE(source(state, lines_[1]).has_value());  // an empty slot
  EXPECT_FALSE(source(state, lines_[2]).has_value());  // beyond the lines
}

TEST_F(WriteLines, ALineWithoutLanguageTakesTheProjectsSourceLanguage) {
  // A project language of ko-KR is not taken and the line falls back to ja, while ko is taken as
  // it is.
  set_project(scene::Project{tag("ko-KR"), {}});
  EXPECT_EQ(source(written({ReadLine("", "x")}), lines_[0])->language, tag("ja"));
  set_project(scene::Project{tag("ko"), {}});
  EXPECT_EQ(source(written({ReadLine("", "x")}), lines_[0])->language, tag("ko"));
  // A present language stays.
  set(lines_[0], scene::SourceText{{"", scene::Origin::generated(ocr())}, tag("zh-Hant")});
  // The text is replaced by x but the language already on the line is kept.
  EXPECT_EQ(source(written({ReadLine("", "x")}), lines_[0])->language, tag("zh-Hant"));
}

TEST_F(WriteLines, WithoutAProjectLanguageALineIsJapanese) {
  EXPECT_EQ(source(written({ReadLine("", "x")}), lines_[0])->language, tag("ja"));
}

TEST_F(WriteLines, TheUsersTextStaysButTheStagesRoleIsRenewed) {
  set(lines_[0], scene::SourceText{{"corrected", scene::Origin::user()}, tag("ja")});
  set(lines_[0], scene::TextRole{scene::Origin::generated(ocr()), "dev.tovana.text.sfx"});
  // The user's corrected text survives the misread, but the role this same producer wrote earlier
  // is replaced.
  const scene::State state = written({ReadLine("narration", "misread")});
  EXPECT_EQ(source(state, lines_[0])->text.value, "corrected");
  EXPECT_TRUE(source(state, lines_[0])->text.origin.is_user());
  EXPECT_EQ(role(state, lines_[0]), "dev.tovana.text.narration");
}

TEST_F(WriteLines, ARoleOfTheUserOrAnotherProducerStays) {
  set(lines_[0], scene::TextRole{scene::Origin::user(), "dev.tovana.text.sfx"});
  const auto other = stages::generation(stages::kDetectionProducer, "tovana").value();
  set(lines_[1], scene::TextRole{scene::Origin::generated(other), "dev.tovana.text.caption"});
  const scene::State state = written({ReadLine("dialogue", "a"), ReadLine("dialogue", "b")});
  // Only roles this producer wrote are renewed; a user role and a detection role are both left as
  // they were.
  EXPECT_EQ(role(state, lines_[0]), "dev.tovana.text.sfx");
  EXPECT_EQ(role(state, lines_[1]), "dev.tovana.text.caption");
}

TEST_F(WriteLines, RolesAreTrimmedAndOnlyPlainNamesAreWritten) {
  struct Case {
    std::string kind;
    std::optional<std::string> role;
  };
  // The kind is trimmed and written after the text-role prefix; an inner space, non-ASCII bytes or
  // nothing left after trimming leave the line without a role.
  const std::vector<Case> cases = {
      {" dialogue\t", "dev.tovana.text.dialogue"},
      {"Inner_voice-2", "dev.tovana.text.Inner_voice-2"},
      {"two words", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role(written({ReadLine(c.kind, "x")}), lines_[0]), c.role) << c.kind;
  }
}

TEST_F(WriteLines, ARoleTooLongForAKeyFailsTheCall) {
  const scene::Snapshot base = snap();
  scene::Edit edit = base.edit_as(ocr());
  // A 250-character kind makes a role key the scene rejects, and that fails the whole call.
  const ReadLines lines = {ReadLine(std::string(250, 'a'), "x")};
  auto failed = write_lines(edit, base, targets(), lines, ocr());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().full().find("invalid text role"), std::string::npos)
      << failed.error().full();
}

TEST_F(WriteLines, AMissingTextContentFailsWithTheScenesError) {
  const scene::Snapshot base = snap();
  scene::Edit edit = base.edit_as(ocr());
  // eid(99) was never added, so the scene's own hierarchy error comes back unchanged.
  const std::vector<ReadTarget> gone = {ReadTarget({0, 0, 1, 1}, eid(99))};
  auto failed = write_lines(edit, base, gone, {ReadLine("dialogue", "x")}, ocr());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(),
            fmt::format("entity {} is not part of the project hierarchy", eid(99)));
}

// Decodes a PNG with libpng's simplified reader: its header and its samples.
struct Decoded {
  png_uint_32 width = 0, height = 0, format = 0;
  std::vector<std::uint8_t> samples;
};
// Uses libpng's simplified API: begin_read fills the size and native format, PNG_IMAGE_SIZE sizes
// the buffer for that format, and a row stride of 0 asks for tightly packed rows.
Decoded decode(const std::vector<std::uint8_t>& bytes) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
  out.width = image.width;
  out.height = image.height;
  out.format = image.format;
  out.samples.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr));
  return out;
}

TEST(ReadPng, KeepsTheColourTypeOfTheImage) {
  resize::Image<std::uint8_t, 1> grey(3, 2, {0, 50, 100, 150, 200, 250});
  const Decoded g = decode(png(grey).value());
  EXPECT_EQ(g.width, 3u);
  EXPECT_EQ(g.height, 2u);
  // An 8-bit grey image stays one channel and reads back sample for sample.
  EXPECT_EQ(g.format, PNG_FORMAT_GRAY);
  EXPECT_EQ(g.samples, grey.samples());

  resize::Image<std::uint8_t, 4> rgba(1, 1, {10, 20, 30, 40});
  const Decoded c = decode(png(rgba).value());
  EXPECT_EQ(c.format, PNG_FORMAT_RGBA);
  // The simplified reader hands alpha back unpremultiplied for 8-bit output.
  EXPECT_EQ(c.samples, rgba.samples());

  resize::Rgb8 rgb(2, 1, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(decode(png(rgb).value()).samples, rgb.samples());
}

TEST(ReadPng, SixteenBitAndFloatImagesAreWrittenAtSixteenBits) {
  // In a PNG the IHDR bit depth sits at byte 24 and the colour type at 25, after the 8-byte
  // signature, the chunk length and type, and the width and height.
  const auto bits_of = [](const std::vector<std::uint8_t>& bytes) { return bytes.at(24); };
  resize::Image<std::uint16_t, 3> deep(1, 1, {0, 32768, 65535});
  const auto bytes = png(deep).value();
  EXPECT_EQ(bits_of(bytes), 16);
  EXPECT_EQ(bytes.at(25), PNG_COLOR_TYPE_RGB);
  // Float samples -1 and 2 lie outside 0 to 1 and come out clamped to the two ends of the 16-bit
  // range.
  resize::Image<float, 1> f(2, 1, {-1.0f, 2.0f});
  const auto fbytes = png(f).value();
  EXPECT_EQ(bits_of(fbytes), 16);
  const Decoded d = decode(fbytes);
  // Read back as 16-bit samples: 0 and 65535.
  EXPECT_EQ(d.samples, (std::vector<std::uint8_t>{0, 0, 255, 255}));
}

TEST(ReadPng, AnEmptyImageIsTheEncodersError) {
  auto failed = png(resize::Rgb8(0, 4));
  ASSERT_FALSE(failed.has_value());
  // rfind at position 0 checks only that the message starts with the encoder's prefix.
  EXPECT_EQ(failed.error().message().rfind("failed to encode PNG: ", 0), 0u);
}

}  // namespace
}  // namespace tovana::pipeline::read
