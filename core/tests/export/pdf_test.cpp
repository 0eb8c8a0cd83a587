// The PDF: the data file the template reads, the fonts chosen for its text,
// and the engine's failures by stage.
#include "export/pdf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ex = core::exporting;
namespace fs = std::filesystem;
namespace pdf = core::exporting::pdf;
namespace render = core::contract::render;
using core::json::Json;

// Follows a meeting document through the three steps of a PDF export: building the JSON data for
// the template, choosing font families that cover its text, and running the layout engine. The
// helpers here build small documents and transcripts, which the tests then change in place to see
// what follows in the data. The data and font tests look at values in memory, while the render
// test reads the words back out of real PDFs with pdftotext. Failures are checked by their cause
// chain, which names the stage.
ex::Document minutes_doc(std::vector<render::RefShown> refs) {
  ex::MinutesView m;
  m.summary_heading = "Summary";
  m.summary = "  One  \n\n  Two  \n";
  m.recap_heading = "Recap";
  m.next_steps_heading = "Next steps";
  m.columns = {"To-do", "Owner", "Due", "Source"};
  m.next_steps = {{"Send", "Bob", "Fri", std::move(refs)}};
  m.no_next_steps = "None.";
  ex::Document d;
  d.lang = "en";
  d.title = "T";
  d.body = m;
  return d;
}

// One turn with one line under the given id, so a reference to that id has something to link to.
ex::DocumentTranscript shows(std::string id) {
  return {"Transcript",
          {ex::TranscriptLines::Turns{{}, {{"Alice", {render::SaidLine{std::move(id), "0:01", "hi", 1, 2}}, true}}}}};
}

TEST(PdfData, SummaryParagraphsLinksAndAbsentParts) {
  auto doc = minutes_doc({{"u1", "0:01"}});
  Json data = pdf::meeting_data(doc);
  // The summary is split at line breaks; each piece is trimmed and the blank one between them
  // dropped.
  EXPECT_EQ(data["body"]["summary"], Json::array({"One", "Two"}));
  // A reference is linked when the transcript holds a line with its id. Here there is no
  // transcript, so "u1" has no target.
  EXPECT_EQ(data["body"]["next_steps"][0]["refs"][0]["linked"], false);
  EXPECT_TRUE(data["transcript"].is_null());
  EXPECT_TRUE(data["when"].is_null());
  doc.transcript = shows("u1");
  // The data is a snapshot of the document, so it must be built again after each change.
  data = pdf::meeting_data(doc);
  EXPECT_EQ(data["body"]["next_steps"][0]["refs"][0]["linked"], true);
  EXPECT_TRUE(data["transcript"]["only"].is_null());
  // Swapping the turns for a sentence takes the line "u1" away, so the reference loses its link
  // again although the transcript part is still there.
  doc.transcript->lines.value = ex::TranscriptLines::Nothing{"Nobody spoke."};
  data = pdf::meeting_data(doc);
  EXPECT_EQ(data["body"]["next_steps"][0]["refs"][0]["linked"], false);
  EXPECT_EQ(data["transcript"].dump(), R"({"heading":"Transcript","only":"Nobody spoke."})");

  std::vector<std::string> keys;
  for (const auto& [k, _] : data.items()) keys.push_back(k);
  // The keys come back in the order they were added, not sorted, and "when" and "transcript" stay
  // as nulls instead of being left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"lang", "fonts", "title", "when", "body", "transcript"}));
}

TEST(PdfData, BackgroundSourcesAndMarkupAsPlainStrings) {
  ex::Document d;
  d.lang = "en";
  // Characters that mean something to the template language, to HTML or to Markdown. They must
  // reach the data as they are, with just the JSON escapes for the quotes and the backslash.
  d.title = R"(#set page(width: 1cm) $x$ [a] "q" \ <b> *c* @ref)";
  render::BackgroundRow web{render::WebLink{"Wiki", "https://example.org"}, "API", "x"};
  render::BackgroundRow named{render::MeetingLink{"Last week", "../x/meeting.md"}, "Plan", "y"};
  render::BackgroundRow bare{render::NoLink{}, "Term", "z"};
  // The literal is split after the dash's bytes because a hex escape takes as many hex digits as
  // follow, and would swallow the 5.
  d.body = ex::SummariesBody{"Background", {{"0:00\xE2\x80\x93" "5:00", "First", {web, named, bare}}}};
  Json data = pdf::meeting_data(d);
  const auto& bg = data["body"]["summaries"][0]["background"];
  EXPECT_EQ(data["body"]["summaries"][0]["line"], "[0:00\xE2\x80\x93" "5:00] First");
  EXPECT_EQ(bg[0]["source"].dump(), R"({"site":"Wiki","address":"https://example.org"})");
  // A link to another meeting keeps its title but not its relative path, unlike the web link
  // above, which keeps its address.
  EXPECT_EQ(bg[1]["source"].dump(), R"({"site":"Last week","address":null})");
  EXPECT_TRUE(bg[2]["source"].is_null());
  EXPECT_NE(data.dump().find(R"("#set page(width: 1cm) $x$ [a] \"q\" \\ <b> *c* @ref")"), std::string::npos);
}

Json with_text(std::string text) {
  Json data = Json::object();
  data["title"] = std::move(text);
  return data;
}

// Gives an empty list after a failed choice, so the caller's comparison fails too instead of
// reading a missing value.
std::vector<std::string> families_for(const std::string& text, std::vector<std::string> asked) {
  auto got = pdf::choose_fonts(with_text(text), asked);
  EXPECT_TRUE(got);
  return got ? got->families : std::vector<std::string>{};
}

TEST(PdfFonts, FallbackOnlyForWhatTheRequestedFamiliesLack) {
  EXPECT_EQ(families_for("Weekly sync, plain Latin.", {"Noto Sans CJK SC"}),
            std::vector<std::string>{"Noto Sans CJK SC"});
  // Tab, line break, no-break space, zero-width joiner and ideographic space ask for no fallback,
  // whether or not the family has a glyph for them.
  EXPECT_EQ(families_for("a\t b\n\xC2\xA0" "c\xE2\x80\x8D" "d\xE3\x80\x80", {"DejaVu Sans"}),
            std::vector<std::string>{"DejaVu Sans"});

  auto cjk = families_for("Weekly \xE5\x91\xA8\xE4\xBC\x9A \xE4\xBC\x9A\xE8\xAE\xAE", {"DejaVu Sans"});
  // One fallback must serve all the Chinese characters. The size is asserted first because the
  // next line reads the second element.
  ASSERT_EQ(cjk.size(), 2u);
  EXPECT_TRUE(cjk[1].starts_with("Noto Sans CJK")) << cjk[1];

  // U+1F98A: the sans-serif family here has the smileys but not this one.
  auto emoji = families_for("Done \xF0\x9F\xA6\x8A", {"Noto Sans CJK SC"});
  EXPECT_EQ(emoji, (std::vector<std::string>{"Noto Sans CJK SC", "Noto Color Emoji"}));

  // A family that is not installed is dropped as long as another one asked for is there; the
  // choice fails when none is.
  EXPECT_EQ(families_for("x", {"No Such Family", "DejaVu Sans"}), std::vector<std::string>{"DejaVu Sans"});
  auto missing = pdf::choose_fonts(with_text("x"), {"No Such Family", "Nor This"});
  ASSERT_FALSE(missing);
  // The message lists the missing families in the order asked, while the cause chain stays a fixed
  // name without them.
  EXPECT_EQ(missing.error().message(), "No Such Family, Nor This");
  EXPECT_EQ(missing.error().cause().chain(), "pdf.font_missing");
}

TEST(PdfRender, WritesThePdfOrFailsByStage) {
  test_support::TempDir dir{"export-pdf"};
  auto doc = minutes_doc({{"u1", "0:01"}});
  doc.transcript = shows("u1");
  // Markup in the meeting's words is set as the words themselves.
  doc.title = "#strong[x] $y$ <z>";
  auto bytes = pdf::render(doc, {"Noto Sans CJK SC"});
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(bytes->starts_with("%PDF-"));
  test_support::spill(dir / "a.pdf", *bytes);
  // The page content is compressed or encoded as glyphs, so the words are looked for in extracted
  // text and not in the PDF bytes.
  ASSERT_EQ(std::system(("pdftotext " + (dir / "a.pdf").string() + " " + (dir / "a.txt").string()).c_str()), 0);
  const std::string text = test_support::slurp(dir / "a.txt");
  for (std::string_view word : {"#strong[x] $y$ <z>", "Summary", "One", "Two", "Send", "[0:01]"})
    EXPECT_NE(text.find(word), std::string::npos) << word << "\n" << text;

  // Two documents from one run of the engine, each with its own words and
  // fonts (the second needs a fallback for its emoji), in their order.
  auto second = minutes_doc({});
  second.title = "Second \xF0\x9F\xA6\x8A";
  // The array holds pointers, so both documents must outlive the call, and a later change to
  // either is seen through it.
  const ex::Document* both[] = {&doc, &second};
  auto two = pdf::render(both, {"Noto Sans CJK SC"});
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path file = dir / ("two-" + std::to_string(i) + ".pdf");
    test_support::spill(file, (*two)[i]);
    ASSERT_EQ(std::system(("pdftotext " + file.string() + " " + (dir / "t.txt").string()).c_str()), 0);
    const std::string words = test_support::slurp(dir / "t.txt");
    // Each title must be in its own file and absent from the other, which catches swapped results
    // as well as mixed ones.
    EXPECT_EQ(words.find("Second") != std::string::npos, i == 1) << i << "\n" << words;
    EXPECT_EQ(words.find("#strong[x]") != std::string::npos, i == 0) << i << "\n" << words;
  }

  // The language is what breaks the layout here; this document rendered well above with the same
  // content.
  doc.lang = "not a language";
  // A failing document fails the run, whichever it is.
  const ex::Document* bad_second[] = {&second, &doc};
  auto failed_second = pdf::render(bad_second, {"Noto Sans CJK SC"});
  ASSERT_FALSE(failed_second);
  EXPECT_EQ(failed_second.error().cause().chain(), "pdf.layout.compile");
  auto failed = pdf::render(doc, {"Noto Sans CJK SC"});
  ASSERT_FALSE(failed);
  // The error is a variant, so the layout case is taken out by pointer and tested before its
  // fields are read.
  const auto* layout = std::get_if<pdf::Layout>(&failed.error().value());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->stage, "compile");
  EXPECT_FALSE(layout->message.empty());
  EXPECT_EQ(failed.error().cause().chain(), "pdf.layout.compile");
}

}  // namespace
