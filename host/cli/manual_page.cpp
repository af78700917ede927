/*
 * Turns a CLI11 application definition into roff text by walking its visible subcommands, with
 * everything collected in one string stream that ManualPage returns. Text taken from the
 * definition goes through Roff first, while the macros are written raw, so each writer ends its
 * output with a newline to let the next macro start a line.
 */
#include "manual_page.h"

#include <sstream>

namespace quenra_cli {

namespace {

// Text as roff reads it literally: backslashes and dashes escaped, no line starting with a
// control character.
std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // Roff would take a leading "." or "'" as a request and swallow the line; the zero-width "\&"
    // in front prevents that, so ".5 s" becomes "\&.5 s".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

void WriteOptions(std::ostringstream& page, const CLI::App& cmd) {
  for (const CLI::Option* option : cmd.get_options()) {
    // An empty group is how CLI11 hides an option, so --help and the page leave out the same ones.
    if (option->get_group().empty()) continue;
    std::string names = option->get_name(true, true);
    if (names.empty()) continue;
    // The kind of value an option takes, as --help shows it (--jobs INT, --pitch-curve TEXT:FILE).
    const std::string value = option->nonpositional() ? option->get_type_name() : std::string();
    page << ".TP\n.B " << Roff(names) << (value.empty() ? "" : " \\fI" + Roff(value) + "\\fR") << "\n"
         << Roff(option->get_description()) << "\n";
  }
}

// A footer "Examples:\n  a\n  b" as an example block; other lines as a paragraph.
void WriteFooter(std::ostringstream& page, const std::string& footer) {
  if (footer.empty()) return;
  std::istringstream lines(footer);
  std::string line;
  bool in_example = false;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) == 0) {
      // .nf keeps the example's line breaks until a matching .fi, written at the next unindented
      // line or, when the footer ends inside the example, after the loop.
      if (!in_example) page << ".PP\n.nf\n";
      in_example = true;
      page << Roff(line) << "\n";
      continue;
    }
    if (in_example) page << ".fi\n";
    in_example = false;
    page << ".PP\n" << Roff(line) << "\n";
  }
  if (in_example) page << ".fi\n";
}

}  // namespace

std::string ManualPage(const CLI::App& app, const std::string& version) {
  std::ostringstream page;
  page << ".TH QUENRA 1 \"\" \"quenra " << Roff(version) << "\" \"User Commands\"\n";
  // The description has to read "name: text"; the text starts two characters after the first
  // colon.
  page << ".SH NAME\nquenra \\- " << Roff(app.get_description().substr(app.get_description().find(':') + 2)) << "\n";
  page << ".SH SYNOPSIS\n";
  // With a filter, CLI11 searches all defined subcommands, not just those parsed from the command
  // line.
  const auto subcommands = app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
  for (const CLI::App* sub : subcommands) page << ".B quenra " << Roff(sub->get_name()) << "\n.RI [ options ]\n.br\n";
  page << ".SH DESCRIPTION\n" << Roff(app.get_description()) << "\n";
  WriteFooter(page, app.get_footer());
  page << ".SH COMMANDS\n";
  for (const CLI::App* sub : subcommands) {
    page << ".SS " << Roff(sub->get_name()) << "\n" << Roff(sub->get_description()) << "\n";
    WriteOptions(page, *sub);
    WriteFooter(page, sub->get_footer());
  }
  page << ".SH ENVIRONMENT\n.TP\n.B QUENRA3_ENGINE\nthe engine library to load when \\-\\-engine is not given\n"
       << ".TP\n.B XDG_CACHE_HOME\nthe per\\-user cache folder is $XDG_CACHE_HOME/quenra (else ~/.cache/quenra), used for "
          "standard input and when the input's folder is not writable\n"
       << ".SH EXIT STATUS\n0 on success, 1 for an error, 2 for a mistake on the command line.\n";
  return page.str();
}

}  // namespace quenra_cli
