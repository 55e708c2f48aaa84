#pragma once
// Lettering from a script of the user's own: the run's script, and the marks script placement
// leaves on a page (lettered from which script, the lines that found no box, an order to check).

#include "base/encoding.hpp"
#include "page/script.hpp"
#include "scene/id.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::pipeline::script {

// A script to letter instead of a machine translation. The page map is shared read-only by the
// run's jobs; a page that is a key of it runs translation even without a line to translate.
class ScriptRun {
 public:
  using PageEntries = std::map<scene::EntityId, std::vector<page::script::ScriptEntry>>;

  ScriptRun(std::string file, std::string day, std::shared_ptr<const PageEntries> pages)
      : file(std::move(file)), day(std::move(day)), pages(std::move(pages)) {}

  // The last component of the script file's path.
  std::string file;
  // The day of the import, as the interface gave it.
  std::string day;
  std::shared_ptr<const PageEntries> pages;
};

struct FromScript {
  static constexpr std::string_view kKey = "dev.tovana.page.from-script";
  static constexpr std::uint32_t kSchema = 1;

  std::string file;
  std::string day;

  void write(base::Writer& w) const;
  static base::Decoded<FromScript> read(base::Reader& r);

  friend bool operator==(const FromScript&, const FromScript&) = default;
};

// A record of its own, with its own revision.
struct NotPlacedLine {
  std::string text;
  bool sfx = false;

  void write(base::Writer& w) const;
  static base::Decoded<NotPlacedLine> read(base::Reader& r);

  friend bool operator==(const NotPlacedLine&, const NotPlacedLine&) = default;
};

// The page's script lines that found no box, in script order; the user drags them onto boxes.
struct NotPlaced {
  static constexpr std::string_view kKey = "dev.tovana.page.not-placed";
  static constexpr std::uint32_t kSchema = 1;

  std::vector<NotPlacedLine> lines;

  void write(base::Writer& w) const;
  static base::Decoded<NotPlaced> read(base::Reader& r);

  friend bool operator==(const NotPlaced&, const NotPlaced&) = default;
};

// The script has another number of lines for the page than boxes were found, so the lines may
// sit one box off; kept until the user confirms the order.
struct CheckOrder {
  static constexpr std::string_view kKey = "dev.tovana.page.check-order";
  static constexpr std::uint32_t kSchema = 1;

  std::uint32_t lines = 0;
  std::uint32_t boxes = 0;

  void write(base::Writer& w) const;
  static base::Decoded<CheckOrder> read(base::Reader& r);

  friend bool operator==(const CheckOrder&, const CheckOrder&) = default;
};

}  // namespace tovana::pipeline::script
