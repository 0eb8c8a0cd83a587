// The Word document: its parts are well-formed XML that a converter reads,
// and each body kind is laid out with the styles, links and bookmarks asked.
#include "export/docx.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = core::exporting;
namespace render = core::contract::render;

// One part of the package.
std::string part(const std::string& docx, const char* name) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from the string, which therefore
  // has to outlive the archive.
  zip_source_t* src = zip_source_buffer_create(docx.data(), docx.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  // This text is not well-formed XML, so a broken package also fails the check in body_of().
  if (!z) return "<no archive>";
  std::string out;
  // A part that is missing from the package leaves the result empty, and xmllint rejects that as
  // well.
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

int count(const std::string& text, std::string_view what) {
  int n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Docx : public ::testing::Test {
 protected:
  test_support::TempDir dir{"export-docx"};

  // Renders the document, checks every part with xmllint and gives document.xml.
  std::string body_of(const ex::Document& doc) {
    const auto rendered = ex::docx::render(doc, "PingFang SC");
    EXPECT_TRUE(rendered) << rendered.error().message();
    const std::string bytes = rendered.value_or("");
    for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
                             "word/_rels/document.xml.rels"}) {
      const fs::path file = dir / "part.xml";
      test_support::spill(file, part(bytes, name));
      // xmllint exits with 0 only for well-formed input. Its messages are discarded, and the test
      // also fails where the tool is not installed.
      EXPECT_EQ(std::system(("xmllint --noout " + file.string() + " 2>/dev/null").c_str()), 0) << name;
    }
    // Keeps the whole package for tests that look at another part, such as the styles or the
    // relationships. Each call replaces it.
    last = bytes;
    return part(bytes, "word/document.xml");
  }
  std::string last;
};

ex::Document titled(std::string title, std::optional<std::string> when = std::nullopt) {
  ex::Document d;
  d.lang = "en";
  d.title = std::move(title);
  d.when = std::move(when);
  return d;
}

ex::DocumentTranscript two_turns() {
  // Every line gets the same time label, so the tests tell lines apart by id and text.
  auto line = [](std::string id, std::string text) { return render::SaidLine{std::move(id), "0:01", std::move(text), 1, 2}; };
  // Two turns with two lines each, u1 to u4 in order. The references and bookmarks in the tests
  // below rely on these ids.
  return {"Transcript",
          {ex::TranscriptLines::Turns{{"a note"},
                                      {{"Alice", {line("u1", "one"), line("u2", "two")}, true},
                                       {"?", {line("u3", "three"), line("u4", "four")}, false}}}}};
}

TEST_F(Docx, MinutesLayoutReadsInAConverter) {
  ex::MinutesView m;
  m.summary_heading = "Summary";
  // The blank line separates two paragraphs, and the spaces around each are trimmed. The ampersand
  // and the angle brackets must come out escaped.
  m.summary = "  First & <one>  \n\n  Second  \n";
  m.recap_heading = "Recap";
  // The transcript has u1 and u2 but no line "gone". The first and last references become links
  // and the middle one plain text, which gives the count of 2 below.
  m.recap = {{"Budget", {{"u1", "0:01"}, {"gone", "0:02"}, {"u2", "0:03"}}}};
  m.next_steps_heading = "Next steps";
  m.columns = {"To-do", "Owner", "Due", "Source"};
  m.next_steps = {{"Send it", "Bob", "Friday", {}}};
  m.no_next_steps = "None.";
  auto doc = titled("Weekly sync", "2024-05-01 09:30 \xC2\xB7 1 h");
  doc.body = m;
  doc.transcript = two_turns();
  const std::string xml = body_of(doc);

  EXPECT_NE(xml.find("<w:t xml:space=\"preserve\">First &amp; &lt;one&gt;</w:t>"), std::string::npos);
  EXPECT_NE(xml.find("<w:t xml:space=\"preserve\">Second</w:t>"), std::string::npos);
  EXPECT_EQ(count(xml, "<w:hyperlink w:anchor="), 2);
  EXPECT_NE(xml.find("<w:r><w:rPr><w:sz w:val=\"18\"/><w:szCs w:val=\"18\"/></w:rPr><w:t xml:space=\"preserve\">0:02"),
            std::string::npos);
  // The step has no references, so its source cell is empty. It still holds a paragraph, because
  // the format requires one in every table cell.
  EXPECT_NE(xml.find("<w:tcW w:w=\"1627\" w:type=\"dxa\"/></w:tcPr><w:p></w:p>"), std::string::npos);
  // Widths are in twentieths of a point. The table is 2880 narrower than the page width of 11906
  // checked below, which leaves 144 points for the two side margins together.
  EXPECT_NE(xml.find("<w:tblW w:w=\"9026\" w:type=\"dxa\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"), std::string::npos);
  const std::string styles = part(last, "word/styles.xml");
  // The font name given to render() lands in the East Asian slot. Sizes are in half points, so 21
  // is 10.5 points.
  EXPECT_NE(styles.find("<w:rFonts w:eastAsia=\"PingFang SC\"/><w:sz w:val=\"21\"/>"), std::string::npos);
  EXPECT_LT(styles.find("w:styleId=\"Title\""), styles.find("w:styleId=\"Heading1\""));
  EXPECT_LT(styles.find("w:styleId=\"Heading1\""), styles.find("w:styleId=\"Heading2\""));

  const fs::path file = dir / "m.docx";
  test_support::spill(file, last);
  const fs::path text = dir / "m.txt";
  // Asserted rather than expected, since the checks below read the file this command writes.
  ASSERT_EQ(std::system(("pandoc -f docx -t plain " + file.string() + " -o " + text.string()).c_str()), 0);
  const std::string plain = test_support::slurp(text);
  // The title paragraph becomes the converter's document title, outside the plain text.
  for (std::string_view word : {"First & <one>", "Budget", "Send it", "Friday", "Alice", "four"})
    EXPECT_NE(plain.find(word), std::string::npos) << word << "\n" << plain;
}

TEST_F(Docx, NothingButTheTitleAndWhenAndTextsXmlCannotHoldAreCleaned) {
  // XML allows neither U+0001 nor U+FFFF, so both are dropped. The line break goes as well and the
  // tab stays, which gives ABCD, a tab and E. The literals are split because B and C are hex
  // digits and would join the escapes before them.
  auto doc = titled("A\x01" "B\xEF\xBF\xBF" "C\nD\tE", "when");
  const std::string xml = body_of(doc);
  // One paragraph for the title and one for the time: an empty body adds none.
  EXPECT_EQ(count(xml, "<w:p>"), 2);
  EXPECT_NE(xml.find("<w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t xml:space=\"preserve\">ABCD\tE</w:t>"),
            std::string::npos);
  EXPECT_NE(xml.find("<w:color w:val=\"6E6E6E\"/></w:rPr><w:t xml:space=\"preserve\">when"), std::string::npos);
  EXPECT_EQ(ex::docx::xml_safe("plain"), "plain");
}

TEST_F(Docx, SummariesHaveNoHeadingAndLinkTheirSources) {
  auto doc = titled("Weekly \xC2\xB7 Summaries");
  render::BackgroundRow web{render::WebLink{"Wiki", "https://example.org/?a=1&b=2"}, "API", "an interface"};
  render::BackgroundRow named{render::MeetingLink{"Last week", "../x/meeting.md"}, "Plan", "the plan"};
  render::BackgroundRow bare{render::NoLink{}, "Term", "text"};
  // The second summary has no background rows, so the heading "Background" must appear once and
  // not twice.
  doc.body = ex::SummariesBody{"Background", {{"0:00\xE2\x80\x93" "5:00", "First", {web, named, bare}},
                                               {"5:00\xE2\x80\x93" "9:00", "Second", {}}}};
  const std::string xml = body_of(doc);
  EXPECT_EQ(xml.find("Heading1"), std::string::npos);
  EXPECT_EQ(count(xml, "<w:spacing w:before=\"240\"/>"), 1);
  EXPECT_EQ(count(xml, ">Background<"), 1);
  // A web address becomes a link through a relationship id, while the address itself is stored in
  // the separate relationships part checked below.
  EXPECT_NE(xml.find("<w:hyperlink r:id=\"rId2\"><w:r><w:rPr><w:color w:val=\"2F5F9E\"/><w:u w:val=\"single\"/>"),
            std::string::npos);
  // A source that is another meeting is shown as grey text with its title.
  EXPECT_NE(xml.find("<w:color w:val=\"6E6E6E\"/></w:rPr><w:t xml:space=\"preserve\"> Last week<"), std::string::npos);
  // The ampersand in the address has to be escaped, as it stands in an XML attribute.
  EXPECT_NE(part(last, "word/_rels/document.xml.rels").find("Target=\"https://example.org/?a=1&amp;b=2\""),
            std::string::npos);
}

TEST_F(Docx, TranscriptTurnsAreBoldAndEveryLineIsBookmarked) {
  auto doc = titled("T");
  doc.transcript = two_turns();
  std::string xml = body_of(doc);
  // Bookmark numbers run on from one turn to the next, and each name is the line's id. That name
  // is what the references in the minutes point to.
  for (int n = 1; n <= 4; ++n)
    EXPECT_NE(xml.find("<w:bookmarkStart w:id=\"" + std::to_string(n) + "\" w:name=\"u" + std::to_string(n) + "\"/>"),
              std::string::npos);
  EXPECT_EQ(count(xml, "<w:keepNext/></w:pPr><w:r><w:rPr><w:b/><w:bCs/>"), 2);  // the speakers; headings are bold by style
  // With no lines the message takes the place of the turns, and no bookmark may remain.
  doc.transcript->lines.value = ex::TranscriptLines::Nothing{"Nobody spoke."};
  xml = body_of(doc);
  EXPECT_EQ(xml.find("bookmarkStart"), std::string::npos);
  EXPECT_NE(xml.find(">Nobody spoke.<"), std::string::npos);
}

}  // namespace
