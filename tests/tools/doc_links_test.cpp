// The documentation's relative links: every link in README.md and doc/*.md
// that points into the repository names a file that exists and, when it
// carries a #fragment, a heading of that file (headings turned into anchors
// the way the repository's web view does it).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A heading's anchor: lower case, every character but letters, digits,
// blanks, '-' and '_' dropped (bytes of UTF-8 letters kept), blanks made '-'.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_fence(const std::string& line) {
  const size_t start = line.find_first_not_of(' ');
  return start != std::string::npos && line.compare(start, 3, "```") == 0;
}

// The anchors of a Markdown text's headings outside code blocks; a heading
// that repeats gets -1, -2, ... as the web view numbers them.
std::set<std::string> anchors_of(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  bool in_code = false;
  for (const std::string& line : lines_of(text)) {
    if (is_fence(line)) in_code = !in_code;
    if (in_code || line.empty() || line[0] != '#') continue;
    const size_t start = line.find_first_not_of('#');
    if (start == std::string::npos || line[start] != ' ') continue;
    const std::string anchor = anchor_of(line.substr(start + 1));
    const int n = seen[anchor]++;
    anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return anchors;
}

// The targets of the inline links `[text](target)` outside code blocks and
// code spans.
std::vector<std::string> link_targets(const std::string& text) {
  std::vector<std::string> targets;
  bool in_code = false;
  for (const std::string& line : lines_of(text)) {
    if (is_fence(line)) in_code = !in_code;
    if (in_code) continue;
    bool in_span = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '`') in_span = !in_span;
      if (in_span || line[i] != ']' || i + 1 >= line.size() || line[i + 1] != '(') continue;
      const size_t end = line.find(')', i + 2);
      if (end == std::string::npos) continue;
      targets.push_back(line.substr(i + 2, end - i - 2));
      i = end;
    }
  }
  return targets;
}

bool is_external(const std::string& target) {
  return target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0;
}

// What is wrong with the relative links of one Markdown file, one line each.
std::vector<std::string> broken_links(const std::string& file) {
  std::vector<std::string> problems;
  const std::string dir = file.substr(0, file.rfind('/') + 1);
  for (const std::string& target : link_targets(read_text(file))) {
    if (is_external(target)) continue;
    const size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : target.substr(hash + 1);
    const std::string linked = path.empty() ? file : dir + path;
    if (!path.empty() && path[0] == '/') {
      problems.push_back(file + ": " + target + ": an absolute path");
    } else if (!is_file(linked)) {
      problems.push_back(file + ": " + target + ": no such file");
    } else if (hash != std::string::npos && anchors_of(read_text(linked)).count(fragment) == 0) {
      problems.push_back(file + ": " + target + ": no such heading");
    }
  }
  return problems;
}

std::vector<std::string> documentation_files() {
  const std::string root = QOR_SOURCE_DIR;
  std::vector<std::string> files{root + "/README.md"};
  if (DIR* dir = ::opendir((root + "/doc").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
        files.push_back(root + "/doc/" + name);
    }
    ::closedir(dir);
  }
  return files;
}

TEST(DocLinks, EveryRelativeLinkNamesAFileAndHeading) {
  const std::vector<std::string> files = documentation_files();
  ASSERT_GE(files.size(), 4u) << "README.md and the guides under doc/";
  size_t links = 0;
  for (const std::string& file : files) {
    links += link_targets(read_text(file)).size();
    for (const std::string& problem : broken_links(file)) ADD_FAILURE() << problem;
  }
  EXPECT_GT(links, 20u);
}

TEST(DocLinks, AnchorsAreThoseOfTheWebView) {
  const struct {
    const char* heading;
    const char* anchor;
  } cases[] = {
      {"qor.cfg", "qorcfg"},
      {"The nightly routine (`qor-nightly`)", "the-nightly-routine-qor-nightly"},
      {"Set-up (fresh clone)", "set-up-fresh-clone"},
      {"What a killed run or a power cut can cost", "what-a-killed-run-or-a-power-cut-can-cost"},
      {"USERS_FILE layout", "users_file-layout"},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_of(c.heading), c.anchor) << c.heading;
}

TEST(DocLinks, HeadingsAndLinksInCodeAreNotCounted) {
  const std::string text =
      "# Top\n"
      "## Part\n"
      "## Part\n"
      "```\n"
      "# a comment in a code block\n"
      "[not](a-link.md)\n"
      "```\n"
      "See [one](a.md#top) and `[two](b.md)`, then [three](#part-1).\n";
  EXPECT_EQ(anchors_of(text), (std::set<std::string>{"top", "part", "part-1"}));
  EXPECT_EQ(link_targets(text), (std::vector<std::string>{"a.md#top", "#part-1"}));
}

}  // namespace
