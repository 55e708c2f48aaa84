/*
 * Checks how each renderer Error kind reads. text() gives a headline naming the blob or entity,
 * sources() lists the causes with the outermost first, and full_text() joins the headline and the
 * causes with ": ". debug() gives a structured dump. A wrapped scene error keeps its own headline
 * and cause.
 */
#include "renderer/text/error.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer {
namespace {

TEST(ErrorTest, DisplayTextsAndSources) {
  // Sixty-four 'a' characters parse as a blob id, and the image message prints that id back as
  // written.
  auto blob = storage::BlobId::parse(std::string(64, 'a'));
  ASSERT_TRUE(blob.has_value());
  auto entity = *scene::EntityId::parse("01890a5d-ac96-774b-bcce-b302099a8057");

  Error image(Error::Image{*blob, Failure("unexpected end of file")});
  EXPECT_EQ(image.text(), "failed to decode image blob " + std::string(64, 'a'));
  EXPECT_EQ(image.sources(), std::vector<std::string>{"unexpected end of file"});

  Error backend(Error::Backend{Failure("configuration read lock is poisoned")});
  EXPECT_EQ(backend.text(), "renderer backend failed");
  EXPECT_EQ(backend.full_text(), "renderer backend failed: configuration read lock is poisoned");

  // A scene error passes through with its own text and cause.
  Error scene = scene::Error(base::CodecError::end_of_input());
  EXPECT_EQ(scene.text(), "An IO error occured: failed to fill whole buffer");
  // The scene error's headline already contains its cause, so full_text() repeats that cause after
  // the colon.
  EXPECT_EQ(scene.full_text(),
            "An IO error occured: failed to fill whole buffer: failed to fill whole buffer");

  Error input = Error::invalid_input("page width 0 is out of range");
  EXPECT_EQ(input.text(), "invalid renderer input: page width 0 is out of range");
  EXPECT_TRUE(input.sources().empty());

  Error font(Error::Font{entity, Failure("none of Tovana's fonts is on this computer")});
  EXPECT_EQ(font.text(), "font resolution failed for entity 01890a5d-ac96-774b-bcce-b302099a8057");
  Error layout(Error::Layout{entity, Failure("x").context("y")});
  EXPECT_EQ(layout.text(), "text layout failed for entity 01890a5d-ac96-774b-bcce-b302099a8057");
  // The context added last comes first, ahead of the failure it wraps.
  EXPECT_EQ(layout.sources(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(Error(Error::FontResource{Failure("subset failed")}).full_text(),
            "font resource operation failed: subset failed");
  EXPECT_NE(image.debug().find("Image { blob: "), std::string::npos);
}

}  // namespace
}  // namespace tovana::renderer
