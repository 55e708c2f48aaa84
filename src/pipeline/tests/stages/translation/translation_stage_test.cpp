// The translation stage against the stand-in service: what is sent, how answers are matched and
// lettered, where they are written, and the context of earlier pages.

#include "pipeline/stages/translation/translation_stage.hpp"
#include "page/script.hpp"
#include "pipeline/context/tovana_context.hpp"
#include "pipeline/images/image_encode.hpp"
#include "pipeline/run/output.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/stages/translation/translate.hpp"
#include "pipeline/tests/cancel_at_job.hpp"
#include "pipeline/tests/scenes.hpp"

#include "cloud/tests/client_fixture.hpp"
#include "scene/components/analysis.hpp"
#include "scene/edit.hpp"
#include "scene/semantics.hpp"
#include "scene/views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::stages {
namespace {

using cloud::testing::Reply;
using scene::EntityId;
namespace translate = service::translate;

scene::LanguageTag tag(std::string_view text) {
  // value() throws if create fails, so only valid tags may be passed in.
  return scene::LanguageTag::create(text).value();
}

// Traced with three lines and "ko": "0", "-1", "1.5", the empty id, "+", "4" and the id beyond the
// 64-bit range fill no slot. "+2" fills slot 2 with "two". For id 1, the blank "  " is passed over
// and the later " again " replaces "first", trimmed to "again". Slot 3 gets no answer and stays
// empty.
TEST(TranslateAnswers, IdsCountFromOneAndOnlyPlainUnsignedDecimalsCount) {
  const std::vector<cloud::TranslatedLine> answer = {{"0", "zero"},
                                                     {"-1", "minus"},
                                                     {"1.5", "half"},
                                                     {"", "none"},
                                                     {"+", "sign"},
                                                     {"+2", "two"},
                                                     {"1", "first"},
                                                     {"1", "  "},
                                                     {"1", " again "},
                                                     {"4", "beyond"},
                                                     {"18446744073709551617", "huge"}};
  const auto texts = translate::matched(3, answer, "ko");
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"again", "two", std::nullopt}));
}

// English answers are uppercased, with ß turning into "SS" and the punctuation kept, while Korean
// answers pass through unchanged.
TEST(TranslateAnswers, EnglishIsLetteredInCapitalsAndKoreanKeepsItsCase) {
  const std::vector<cloud::TranslatedLine> answer = {{"1", "Hello, straße"}};
  EXPECT_EQ(translate::matched(1, answer, "en")[0], "HELLO, STRASSE");
  EXPECT_EQ(translate::matched(1, answer, "ko")[0], "Hello, straße");
}

// translation_model reads the detail of a generated origin. generation stamps the reading stage's
// producer, and a translation typed by the user gives no model.
TEST(TranslateAnswers, TheModelIsTheDetailOfAGeneratedTranslation) {
  const scene::Translation made{{"x", scene::Origin::generated(translate::generation("m7"))},
                                std::nullopt};
  EXPECT_EQ(translate::translation_model(made), "m7");
  EXPECT_EQ(translate::generation("m7").producer.text(), kOcrProducer);
  const scene::Translation typed{{"x", scene::Origin::user()}, std::nullopt};
  EXPECT_EQ(translate::translation_model(typed), std::nullopt);
}

// Each test talks to the scripted service through the client fixture. SetUp lists one model, m1,
// as the default; it answers a translate call with a ticket, and answers that ticket's upload by
// echoing each line id with answer_ applied to the line's source. now_ holds the scene that the
// tests advance with change().
class TranslationStage : public cloud::test::ClientFixture {
 protected:
  struct Scenes : testing::SceneFixture {
    // SceneFixture supplies the empty starting snapshot, and TestBody is defined here so the
    // fixture can be held as a plain member.
    void TestBody() override {}
    using SceneFixture::snap;
  };

  void SetUp() override {
    ClientFixture::SetUp();
    context_ = std::make_shared<service::TovanaContext>(make_client(), "no-detector.onnx");
    // The override installs context_ for the stage to find. TearDown resets it before the client
    // fixture tears down.
    override_.emplace(context_);
    service_.answer("GET", "/api/v1/models",
                    {Reply::json(R"({"models":[{"id":"m1","readPagePrice":1,"pagePrice":1,)"
                                 R"("linePrice":0.1,"base":true}],"default":"m1"})")});
    service_.answer("POST", "/api/v1/translate", [this](const cloud::testing::Request&) {
      return service_.ticket_reply("translate");
    });
    service_.answer("POST", "/tickets/translate", [this](const cloud::testing::Request& r) {
      // The upload's first part is the JSON request, whose lines carry an id and a source.
      const auto request = nlohmann::json::parse(r.parts.at(0).data);
      nlohmann::json lines = nlohmann::json::array();
      for (const auto& line : request["lines"])
        lines.push_back({{"id", line["id"]}, {"translation", answer_(line["source"])}});
      return Reply::json(nlohmann::json{{"lines", lines}});
    });
  }
  void TearDown() override {
    override_.reset();
    ClientFixture::TearDown();
  }

  // One more change of the scene by the user.
  void change(const std::function<void(scene::Edit&)>& body) {
    // Each change is finished into a patch and previewed on now_, and the result becomes the new
    // scene. On a failed patch the ASSERT returns from this function only, and now_ stays as it
    // was.
    scene::Edit edit = now_.edit();
    body(edit);
    auto patch = std::move(edit).finish();
    ASSERT_TRUE(patch.has_value()) << patch.error().message();
    now_ = now_.preview(&*patch).value();
  }

  // A page of 40 x 30 with a grey source image, remembered by the service as "p-{n}".
  EntityId add_page() {
    std::optional<EntityId> page;
    change([&](scene::Edit& edit) {
      page = edit.add_page(scene::Page{"", 40, 30}, scene::Position::Last{}).value();
      const auto png = encode::png_grey(resize::Grey8(40, 30)).value();
      EXPECT_TRUE(edit.set_asset(*page, scene::AssetRole::create("source").value(),
                                 scene::AssetInput::create(png, "image/png", {}))
                      .has_value());
    });
    // Pages are remembered as "p-1", "p-2" and so on, in creation order, and this id is what a
    // translate call sends as pageId.
    context_->remember_page_id(*page, fmt::format("p-{}", ++pages_));
    return *page;
  }

  // A text region with a line read from it; the region lies in `balloon` when one is given.
  EntityId add_line(const EntityId& page, std::string source,
                    std::optional<EntityId> balloon = std::nullopt) {
    std::optional<EntityId> line;
    change([&](scene::Edit& edit) {
      // Every region gets the same box, from 1 to 9, so lines differ only by their source and
      // balloon.
      const scene::Geometry box{scene::Origin::user(), testing::box(1, 1, 9, 9)};
      const EntityId region = edit.add_analysis_region(page, scene::Position::Last{}, box,
                                                       std::nullopt, scene::RegionForm::Text)
                                  .value();
      line = edit.add_text_content(page, scene::Position::Last{}).value();
      // The recognized-from relation is the link that the stage follows from a line to its region.
      EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *line, region));
      if (balloon) {
        EXPECT_TRUE(edit.add_relation(scene::semantics::kInside.kind(), region, *balloon));
      }
      // Every source is tagged "ja", which a translate call sends as sourceLang.
      EXPECT_TRUE(edit.set(*line, scene::SourceText{{source, scene::Origin::user()}, tag("ja")}));
    });
    return *line;
  }

  EntityId add_balloon(const EntityId& page) {
    std::optional<EntityId> balloon;
    change([&](scene::Edit& edit) {
      const scene::Geometry box{scene::Origin::user(), testing::box(0, 0, 20, 20)};
      balloon = edit.add_analysis_region(page, scene::Position::Last{}, box, std::nullopt,
                                         scene::RegionForm::Text)
                    .value();
      // The region's Region component is replaced with one of the bubble kind, which is what the
      // later layer checks treat as the balloon.
      const scene::Region bubble{scene::Origin::user(),
                                 scene::RegionKind::create(scene::RegionKind::kBubble).value(),
                                 std::nullopt};
      EXPECT_TRUE(edit.set(*balloon, bubble));
    });
    return *balloon;
  }

  // A layer of the line in `language` holding `text`, typed by the user.
  EntityId add_layer(const EntityId& page, const EntityId& line, std::string_view language,
                     std::string text) {
    std::optional<EntityId> layer;
    change([&](scene::Edit& edit) {
      const scene::TextLayout layout{scene::Origin::user(), scene::TextLayoutKind::Point,
                                     std::nullopt};
      // The layer is bound to the line and lands in the language's text group, and its Translation
      // has a user origin.
      layer =
          edit.add_text_layer(page, tag(language), scene::Position::Last{}, line, layout).value();
      EXPECT_TRUE(
          edit.set(*layer, scene::Translation{{text, scene::Origin::user()}, tag(language)}));
    });
    return *layer;
  }

  StageInput input(const EntityId& page, std::string language = "en") {
    StageInput in(now_, page, std::make_shared<images::ImageCache>(), std::move(language));
    in.reads = true;
    return in;
  }

  tl::expected<scene::Snapshot, ErrorChain> process(StageInput in) {
    // The patch is previewed on now_ but not kept, so now_ is unchanged and repeated process calls
    // in one test all start from the same scene.
    const translation::Processor processor;
    auto patch = rt_.block_on(processor.process(std::move(in)));
    if (!patch) return tl::make_unexpected(std::move(patch).error());
    auto after = now_.preview(&*patch);
    if (!after) return tl::make_unexpected(ErrorChain(after.error()));
    return *std::move(after);
  }

  // The translations of the page's layers in the language, in layer order.
  std::vector<std::string> translations(const scene::Snapshot& at, const EntityId& page,
                                        std::string_view language = "en") {
    // The result is empty when the page has no text group in the language, and a layer without a
    // translation gives "".
    std::vector<std::string> out;
    auto group = at.page(page).value().text_group(tag(language)).value();
    if (!group) return out;
    const std::vector<scene::TextLayerRef> layers = group->text_layers().value();
    for (const auto& layer : layers) {
      auto translation = layer.translation().value();
      out.push_back(translation ? translation->text.value : "");
    }
    return out;
  }

  std::vector<nlohmann::json> bodies() const {
    // Bodies are kept in request order, so index 0 is the first call.
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.requests("POST", "/api/v1/translate"))
      out.push_back(r.json());
    return out;
  }
  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.requests("POST", "/tickets/translate"))
      out.push_back(nlohmann::json::parse(r.parts.at(0).data));
    return out;
  }

  std::function<std::string(const std::string&)> answer_ = [](const std::string& source) {
    return "said " + source;
  };
  std::shared_ptr<service::TovanaContext> context_;
  std::optional<service::TovanaContext::Override> override_;
  Scenes scenes_;
  // scenes_ is declared before now_ and so is built first, as this initializer needs.
  scene::Snapshot now_ = scenes_.snap();
  int pages_ = 0;
};

// Both the skip and the process see only a blank source, so the patch has no operations and the
// service gets no request of any kind.
TEST_F(TranslationStage, BlankSourcesGiveAnEmptyPatchAndNoCall) {
  const EntityId page = add_page();
  add_line(page, "  \n");
  const translation::Processor processor;
  EXPECT_TRUE(processor.skip(input(page)).value());
  auto patch = rt_.block_on(processor.process(input(page)));
  ASSERT_TRUE(patch.has_value()) << patch.error().full();
  EXPECT_TRUE(patch->operations().empty());
  EXPECT_TRUE(service_.requests().empty());
}

// Two lines, one in a balloon and one alone, go out in one page call. Ids count from "1" in line
// order, " おはよう " is sent trimmed, the default model m1 and page id p-1 are used, and the answers
// come back uppercased as "SAID ...".
TEST_F(TranslationStage, TranslatesThePageInOneCallAndLettersEnglishInCapitals) {
  const EntityId page = add_page();
  const EntityId balloon = add_balloon(page);
  const EntityId inside = add_line(page, " おはよう ", balloon);
  const EntityId alone = add_line(page, "さよなら");
  const scene::Snapshot after = process(input(page)).value();

  EXPECT_EQ(translations(after, page),
            (std::vector<std::string>{"SAID おはよう", "SAID さよなら"}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(
                         R"({"agree":0,"lines":2,"model":"m1","pageId":"p-1",)"
                         R"("resume":true,"scope":"page","sourceLang":"ja","targetLang":"en"})"));
  const auto request = uploads().at(0);
  EXPECT_EQ(request["lines"], nlohmann::json::parse(R"([{"id":"1","source":"おはよう"},)"
                                                    R"({"id":"2","source":"さよなら"}])"));
  EXPECT_EQ(request["context"], nlohmann::json::array());  // the first page of the order

  // The new layers flow in the balloon, or fit to the region the line was read from.
  const auto layers = after.page(page).value().text_group(tag("en")).value()->text_layers().value();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].content().value().id(), inside);
  EXPECT_EQ(layers[0].automatic_target().value()->id(), balloon);
  EXPECT_EQ(layers[1].content().value().id(), alone);
  // The lone line's layer fits the region it was read from, found here through the recognized-from
  // relation.
  const auto region = after.relation_from(scene::semantics::kRecognizedFrom, alone).value();
  EXPECT_EQ(layers[1].fit_target().value()->id(), region->value().target);
  // Stamped with the reading stage's producer and the model.
  auto stored = layers[0].translation().value();
  EXPECT_EQ(translate::translation_model(*stored), "m1");
}

// The page image's job runs on after a cancelled translation's frames are gone.
TEST_F(TranslationStage, TheImageJobOutlivesACancelledTranslation) {
  const EntityId page = add_page();
  const EntityId line = add_line(page, "おはよう");
  std::vector<translate::Line> lines;
  // The Line holds the source text and the line entity, with its two optional fields empty.
  lines.emplace_back("おはよう", std::nullopt, line, std::nullopt);
  // The image is shared, so the job can hold its own reference to it.
  auto image = std::make_shared<const resize::AnyImage>(resize::Grey8(40, 30));
  testing::cancel_at_compute_job(
      translate::translate(now_, context_, page, tag("en"), std::move(lines), "m1",
                           std::move(image), 0, false, true),
      1);
}

// What the user changes while the page is being translated: a new source makes the translation
// outdated, so its output no longer rebases; a change elsewhere leaves it to be committed.
TEST_F(TranslationStage, AnOutputRebasesOnlyWhileItsSourceTextIsUnchanged) {
  // Each case builds a new page and line, makes the patch first and changes the scene afterwards,
  // then checks whether the patch still rebases on the changed now_.
  struct Case {
    const char* what;
    bool source;
    bool rebases;
  };
  for (const Case& c : {Case{"the source text", true, false}, Case{"another page", false, true}}) {
    SCOPED_TRACE(c.what);
    const EntityId page = add_page();
    const EntityId line = add_line(page, "おはよう");
    const translation::Processor processor;
    auto patch = rt_.block_on(processor.process(input(page)));
    ASSERT_TRUE(patch.has_value()) << patch.error().full();
    // Setting a new SourceText on the translated line is the change that stops the rebase; adding
    // a page leaves the line untouched.
    if (c.source) {
      change([&](scene::Edit& edit) {
        EXPECT_TRUE(
            edit.set(line, scene::SourceText{{"こんばんは", scene::Origin::user()}, tag("ja")}));
      });
    } else {
      add_page();
    }
    EXPECT_EQ(patch->rebase_on(now_).has_value(), c.rebases);
  }
}

TEST_F(TranslationStage, KoreanKeepsItsCaseAndTheUsersLayerIsReplaced) {
  const EntityId page = add_page();
  const EntityId line = add_line(page, "Hi");
  add_layer(page, line, "ko", "typed by the user");
  // Every answer becomes "  Annyeong  ", which is trimmed but keeps its case.
  answer_ = [](const std::string&) { return "  Annyeong  "; };
  const scene::Snapshot after = process(input(page, "ko")).value();
  // The user's Korean layer is replaced, so only the answer is left.
  EXPECT_EQ(translations(after, page, "ko"), (std::vector<std::string>{"Annyeong"}));
}

TEST_F(TranslationStage, UnusableAnswersLeaveTheLineAsItWas) {
  const EntityId page = add_page();
  const EntityId line = add_line(page, "a");
  add_layer(page, line, "en", "KEPT");
  add_line(page, "b");
  service_.answer(
      "POST", "/tickets/translate",
      {Reply::json(R"({"lines":[{"id":"0","translation":"x"},{"id":"-1","translation":"x"},)"
                   R"({"id":"1.5","translation":"x"},{"id":"","translation":"x"},)"
                   R"({"id":"+2","translation":"two"},{"id":"1","translation":" "}]})")});
  const scene::Snapshot after = process(input(page)).value();
  EXPECT_EQ(translations(after, page), (std::vector<std::string>{"KEPT", "TWO"}));
}

// The fourth page looks back. The third page has only a Korean layer and a blank English layer, so
// it adds nothing, and the context comes from the second and first pages, earliest first.
TEST_F(TranslationStage, ContextComesFromAtMostTwoEarlierPagesWithTranslations) {
  const EntityId first = add_page();
  add_layer(first, add_line(first, "1"), "en", "ONE");
  const EntityId second = add_page();
  const EntityId two = add_line(second, "2");
  add_layer(second, two, "en", "TWO");
  add_layer(second, add_line(second, "2b"), "en", "TWO B");
  const EntityId third = add_page();
  add_layer(third, add_line(third, "3"), "ko", "KOREAN ONLY");
  add_layer(third, add_line(third, "3b"), "en", "  ");
  const EntityId fourth = add_page();
  add_line(fourth, "4");

  EXPECT_EQ(translate::previous_translations(now_, fourth, tag("en"), {}),
            (std::vector<std::string>{"ONE", "TWO", "TWO B"}));
  // For the second page, the entries of the last argument come first: "A" is kept, while " " and
  // the empty entry are dropped. Then "ONE" follows from the first page.
  EXPECT_EQ(translate::previous_translations(now_, second, tag("en"), {{"A"}, {" "}, {}}),
            (std::vector<std::string>{"A", "ONE"}));
  // The first page has no earlier page, so it gets no context.
  EXPECT_TRUE(translate::previous_translations(now_, first, tag("en"), {}).empty());

  process(input(fourth)).value();
  // The context the stage uploads for the fourth page matches what previous_translations gave.
  EXPECT_EQ(uploads().at(0)["context"], nlohmann::json::parse(R"(["ONE","TWO","TWO B"])"));
}

TEST_F(TranslationStage, AnAgreementIsSentOnceAndTakenWhenTheCallsAnswered) {
  const EntityId page = add_page();
  add_line(page, "a");
  context_->agree_for_next_call(page, 15);
  // The service answers the translate calls in order: a 400 first, then a ticket.
  service_.answer("POST", "/api/v1/translate",
                  {Reply::json(R"({"error":"busy"})", 400), service_.ticket_reply("translate")});
  ASSERT_FALSE(process(input(page)).has_value());
  EXPECT_EQ(context_->agreed(page), 15u);  // kept by a failed call
  // The second call sends 15 and, once it is answered, takes the agreement; the third call sends 0
  // again.
  process(input(page)).value();
  process(input(page)).value();
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["agree"], 15);
  EXPECT_EQ(sent[2]["agree"], 0);
  EXPECT_EQ(context_->agreed(page), std::nullopt);
}

// An entity scope of a and c sends each chosen line in its own call with scope "line", while b is
// neither sent nor given a layer.
TEST_F(TranslationStage, ChosenLinesGoOneCallEach) {
  const EntityId page = add_page();
  const EntityId a = add_line(page, "a");
  add_line(page, "b");
  const EntityId c = add_line(page, "c");
  StageInput in = input(page);
  in.entities = std::make_shared<const std::set<EntityId>>(std::set<EntityId>{a, c});
  const scene::Snapshot after = process(std::move(in)).value();
  EXPECT_EQ(translations(after, page), (std::vector<std::string>{"SAID A", "SAID C"}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& body : sent) {
    EXPECT_EQ(body["scope"], "line");
    EXPECT_EQ(body["lines"], 1);
    EXPECT_FALSE(body.contains("resume"));
  }
}

// The first translate answer is a 410 page_expired. The page is then looked up once more, the call
// is repeated with the new id, and the second answer succeeds.
TEST_F(TranslationStage, OneExpiryLooksThePageUpAgainAndTwoFail) {
  const EntityId page = add_page();
  add_line(page, "a");
  service_.answer("POST", "/api/v1/page", {Reply::json(R"({"pageId":"p-new"})")});
  service_.answer(
      "POST", "/api/v1/translate",
      {Reply::json(R"({"error":"page_expired"})", 410), service_.ticket_reply("translate")});
  process(input(page)).value();
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["pageId"], "p-1");
  EXPECT_EQ(sent[1]["pageId"], "p-new");
  EXPECT_EQ(service_.requests("POST", "/api/v1/page").size(), 1u);

  // The log is cleared so that the counts below cover only this round.
  service_.clear_requests();
  // With a 410 as the listed answer, a second expiry in a row ends the run with "page expired"
  // after two translate calls.
  service_.answer("POST", "/api/v1/translate", {Reply::json(R"({"error":"page_expired"})", 410)});
  auto failed = process(input(page));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(), "page expired");
  EXPECT_EQ(bodies().size(), 2u);
}

TEST_F(TranslationStage, WritingNeedsAPipelineEdit) {
  const EntityId page = add_page();
  const EntityId line = add_line(page, "a");
  // now_.edit() gives a user edit rather than a pipeline one, and write refuses to replace what is
  // there through it.
  scene::Edit edit = now_.edit();
  const std::vector<translate::Line> lines = {
      translate::Line("a", std::nullopt, line, std::nullopt)};
  auto failed =
      translate::write(edit, now_, page, tag("en"), lines, {"A"}, translate::generation("m1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "only a pipeline edit replaces what is there");
}

TEST_F(TranslationStage, AScriptPageIsPlacedFromTheScriptAndNeverSentForTranslation) {
  const EntityId page = add_page();
  const EntityId drawn = add_line(page, "a");
  const EntityId typed = add_layer(page, drawn, "en", "mine");
  // A region that detection found, with a line read from it.
  std::optional<EntityId> found;
  {
    // This edit is stamped with a generation whose detail is "detector", and its patch is applied
    // to now_ directly rather than through change().
    scene::Edit edit = now_.edit_as(translate::generation("detector"));
    const scene::Geometry box{scene::Origin::user(), testing::box(20, 10, 30, 20)};
    const EntityId region = edit.add_analysis_region(page, scene::Position::Last{}, box,
                                                     std::nullopt, scene::RegionForm::Text)
                                .value();
    found = edit.add_text_content(page, scene::Position::Last{}).value();
    EXPECT_TRUE(edit.add_relation(scene::semantics::kRecognizedFrom.kind(), *found, region));
    const scene::Patch patch = std::move(edit).finish().value();
    now_ = now_.preview(&patch).value();
  }
  auto entries = std::make_shared<script::ScriptRun::PageEntries>();
  (*entries)[page] = {page::script::tagged("hello"), page::script::tagged("[sfx] bang")};
  StageInput in = input(page);
  in.script.emplace("script.txt", "2026-12-16", entries);
  const translation::Processor processor;
  // The script alone makes the page count for translation.
  EXPECT_FALSE(processor.skip(in).value());
  auto after = process(std::move(in));
  ASSERT_TRUE(after.has_value()) << after.error().full();
  // No request of any kind is made, because the placement comes from the script.
  EXPECT_TRUE(service_.requests().empty());

  // "hello" lands on the line that detection found, uppercased, with a user origin on both the
  // text and the layer, while the user's own layer on the drawn line keeps "mine".
  const EntityId layer = translate::edition_layers(*after, page, tag("en")).at(*found);
  const auto placed = after->component<scene::Translation>(layer).value();
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->text.value, "HELLO");
  EXPECT_TRUE(placed->text.origin.is_user());
  EXPECT_TRUE(after->component<scene::EntityOrigin>(layer).value()->origin.is_user());
  EXPECT_EQ(after->component<scene::Translation>(typed).value()->text.value, "mine");
  // The page records the script's file, the entry left unplaced and a CheckOrder, and a single
  // "script placed" event reports one placed, one left and the check.
  EXPECT_EQ(after->component<script::FromScript>(page).value(),
            (script::FromScript{"script.txt", "2026-12-16"}));
  EXPECT_EQ(after->component<script::NotPlaced>(page).value()->lines,
            (std::vector<script::NotPlacedLine>{{"bang", true}}));
  EXPECT_EQ(after->component<script::CheckOrder>(page).value(), (script::CheckOrder{2, 1}));
  const auto events = capture_->with_message("script placed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("page"), page.to_string());
  EXPECT_EQ(events[0].field("placed"), "1");
  EXPECT_EQ(events[0].field("left"), "1");
  EXPECT_EQ(events[0].field("check"), "true");
}

TEST_F(TranslationStage, WithoutAContextTheStageFails) {
  const EntityId page = add_page();
  add_line(page, "a");
  // Removing the override before processing leaves no context installed, so the stage fails before
  // any call is made.
  override_.reset();
  auto failed = process(input(page));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(), "Tovana is not set up (no context installed)");
}

}  // namespace
}  // namespace tovana::pipeline::stages
