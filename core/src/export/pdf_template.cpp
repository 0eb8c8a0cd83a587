#include "export/pdf_template.hpp"

namespace core::exporting::pdf {

// The layout: every text comes from /data.json and is set as a string, never read as markup.
const std::string_view kTemplate = R"typst(
#let d = json("/data.json")
#let link-colour = rgb("#2F5F9E")
#let grey = rgb(110, 110, 110)
#set document(title: d.title, date: none)
#set page(paper: "a4", margin: (left: 2.2cm, right: 2.2cm, top: 2.2cm, bottom: 2.4cm),
  footer: context align(center, counter(page).display("1 / 1", both: true)))
#set text(font: d.fonts, lang: d.lang, size: 10.5pt, fallback: false)
#set par(leading: 0.7em, spacing: 0.9em, justify: false)
#show heading: set text(size: 13.5pt)
#show heading: set block(above: 1.6em, below: 0.8em)
#let refs(rs) = text(size: 9pt, rs.map(r => if r.linked { link(label(r.id), text(fill: link-colour, r.at("at"))) } else { r.at("at") }).join(" "))
#let section(title) = heading(level: 1, title)
#text(size: 18pt, weight: "semibold", d.title)
#if d.when == none { v(1.4em) } else { v(0.5em, weak: true); block(text(fill: grey, d.when)); v(1.4em) }
#let b = d.body
#if b.kind == "minutes" {
  section(b.summary_heading)
  for p in b.summary { par(p) }
  if b.recap.len() > 0 {
    section(b.recap_heading)
    for item in b.recap { par({ "• "; item.text; if item.refs.len() > 0 { h(0.4em); refs(item.refs) } }) }
  }
  section(b.next_steps_heading)
  if b.next_steps.len() == 0 { par(b.no_next_steps) } else {
    table(columns: (3fr, 1.3fr, 1.3fr, auto), stroke: 0.5pt + rgb(190, 190, 190), inset: (x: 6pt, y: 5pt),
      table.header(..b.columns.map(c => strong(c))),
      ..b.next_steps.map(s => (s.todo, s.owner, s.due, if s.refs.len() > 0 { refs(s.refs) })).flatten())
  }
} else if b.kind == "during" {
  section(b.heading)
  for l in b.lines { par(l) }
} else if b.kind == "summaries" {
  for (i, s) in b.summaries.enumerate() {
    block(above: if i == 0 { 0pt } else { 1.8em }, s.line)
    if s.background.len() > 0 {
      block(sticky: true, b.background_heading)
      for item in s.background {
        block({
          "• "; strong(item.term); " "; item.text
          if item.source != none {
            " "
            if item.source.address != none { link(item.source.address, text(fill: link-colour, item.source.site)) }
            else { text(fill: grey, item.source.site) }
          }
        })
      }
    }
  }
}
#let t = d.transcript
#if t != none {
  section(t.heading)
  if t.only != none { par(t.only) } else {
    for n in t.notes { par(text(fill: grey, n)) }
    for turn in t.turns {
      block(above: 1.2em, below: 0.6em, sticky: true, strong(turn.speaker))
      for l in turn.lines [#block({ text(fill: grey, "[" + l.at("at") + "]"); h(0.5em); l.text }) #label(l.id)]
    }
  }
}
)typst";

// The engine runs in Node.js: the request (template, data, font files) arrives on
// standard input, the PDF leaves on standard output, a failure as one JSON object
// on standard error. The last argument is the folder of the engine's addon.
const std::string_view kRunner = R"js(
const fs = require('fs');
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const fail = (stage, message) => { process.stderr.write(JSON.stringify({ stage, message })); process.exit(3); };
  let req;
  try { req = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch (e) { fail('data', String(e)); }
  let compiler;
  try {
    const { NodeCompiler } = require(process.argv[process.argv.length - 1] + '/index-napi.js');
    // One compiler, so the fonts are read once for every document.
    compiler = NodeCompiler.create({ workspace: '/qv-world', fontArgs: [{ fontPaths: req.fonts }] });
  } catch (e) { fail('compile', String(e && e.message || e)); }
  const messages = (err) => {
    const list = (err && err.shortDiagnostics) || [];
    return list.filter((d) => d.severity === undefined || String(d.severity).toLowerCase().includes('err'))
               .map((d) => d.message || JSON.stringify(d)).join('; ') || 'failed';
  };
  // Each PDF is written as its length in bytes, a newline, then the bytes.
  const out = [];
  for (const data of req.documents) {
    try { compiler.mapShadow('/qv-world/data.json', Buffer.from(data, 'utf8')); } catch (e) { fail('compile', String(e && e.message || e)); }
    const done = compiler.compile({ mainFileContent: req.template });
    if (done.hasError()) fail('compile', messages(done.takeError()));
    let pdf;
    try { pdf = compiler.pdf(done.result); } catch (e) { fail('pdf', String(e && e.message || e)); }
    out.push(Buffer.from(String(pdf.length) + '\n'), pdf);
  }
  process.stdout.write(Buffer.concat(out));
});
)js";

}  // namespace core::exporting::pdf
