// The console's own pieces: the signal marks it keeps per slot for the
// chart, and the table of files compiled into the module, which must serve
// exactly the names it holds and nothing a path could reach around them.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "console/signal_marks.hpp"
#include "console/static_files.hpp"

namespace {

// Gathers the (position, number) pair of each mark that forEachAfter visits for the slot, keeping
// the order the marks are visited in, so tests can compare them as a whole vector.
std::vector<std::pair<int64_t, uint64_t>> marksAfter(const Console::SignalMarks& marks, int64_t slot,
                                                     uint64_t after) {
    std::vector<std::pair<int64_t, uint64_t>> seen;  // (position, number)
    marks.forEachAfter(slot, after, [&](const Console::SignalMark& mark) {
        seen.emplace_back(mark.position, mark.number);
    });
    return seen;
}

}  // namespace

TEST(SignalMarks, KeepTheNewestOfEachSlotInOrderAndNumberThemAcrossSlots) {
    Console::SignalMarks marks;
    // Noting 44 more marks than a slot keeps forces the oldest 44 out; for example, with kKept of
    // 100, total is 144 and numbers 45 to 144 should remain.
    const int total = Console::SignalMarks::kKept + 44;
    // Positions cycle 0, 1, 2 across the notes, so the newest position depends on total.
    for (int i = 0; i < total; ++i) marks.note(2, i % 3);
    marks.note(9, 7);
    marks.note(-1, 0);   // not a slot: ignored
    marks.note(100, 0);  // not a slot: ignored

    const auto all = marksAfter(marks, 2, 0);
    ASSERT_EQ(all.size(), static_cast<size_t>(Console::SignalMarks::kKept));
    // Numbering starts at 1, so the oldest kept mark is number total − kKept + 1.
    EXPECT_EQ(all.front().second, static_cast<uint64_t>(total - Console::SignalMarks::kKept + 1));
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].second, all[i - 1].second + 1);
    // The last note used i = total − 1, so its position is (total − 1) % 3 and its number is
    // total.
    const std::pair<int64_t, uint64_t> newest{(total - 1) % 3, total};
    EXPECT_EQ(all.back(), newest);

    // The after bound is exclusive: asking after total − 2 returns only numbers total − 1 and
    // total.
    EXPECT_EQ(marksAfter(marks, 2, total - 2).size(), 2u);
    EXPECT_TRUE(marksAfter(marks, 2, total).empty());
    // Slot 9's single mark takes number total + 1, which shows the numbering is shared across
    // slots rather than kept per slot.
    EXPECT_EQ(marksAfter(marks, 9, 0), (std::vector<std::pair<int64_t, uint64_t>>{{7, total + 1}}));
    // A slot that was never noted yields nothing.
    EXPECT_TRUE(marksAfter(marks, 3, 0).empty());
    EXPECT_TRUE(marksAfter(marks, 100, 0).empty());
}

struct Lookup {
    const char* path;
    const char* served;  // the embedded file's name, or null: not served
};

class EmbeddedFiles : public ::testing::TestWithParam<Lookup> {};

TEST_P(EmbeddedFiles, OnlyTheExactNamesAreServed) {
    const Console::EmbeddedFile* file = Console::findEmbeddedFile(GetParam().path);
    if (GetParam().served == nullptr) {
        EXPECT_EQ(file, nullptr);
    } else {
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file->path, GetParam().served);
        // A nonzero size shows that real content was embedded under the name.
        EXPECT_GT(file->size, 0u);
    }
}

// Only the listed exact names are served, plus "/" for the page. Trailing, doubled or dot
// segments, a missing leading slash, a change of case and outside paths must all miss.
INSTANTIATE_TEST_SUITE_P(
    Console, EmbeddedFiles,
    ::testing::Values(Lookup{"/", "/index.html"}, Lookup{"/index.html", "/index.html"},
                      Lookup{"/console.js", "/console.js"}, Lookup{"/chart.min.js", "/chart.min.js"},
                      Lookup{"/console.css", "/console.css"}, Lookup{"", nullptr},
                      Lookup{"index.html", nullptr}, Lookup{"/index.html/", nullptr},
                      Lookup{"//index.html", nullptr}, Lookup{"/./index.html", nullptr},
                      Lookup{"/../index.html", nullptr}, Lookup{"/INDEX.HTML", nullptr},
                      Lookup{"/etc/passwd", nullptr}));

TEST(EmbeddedFiles, ThePageLoadsOnlyItsOwnScriptsAndHoldsNoInlineScript) {
    const Console::EmbeddedFile* page = Console::findEmbeddedFile("/");
    ASSERT_NE(page, nullptr);
    const std::string html(reinterpret_cast<const char*>(page->data), page->size);
    size_t scripts = 0;
    for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        ++scripts;
        // Each script tag must begin with a src attribute, so no tag can carry its own script
        // body.
        EXPECT_EQ(html.compare(at, 13, "<script src=\""), 0) << html.substr(at, 40);
        // A src that starts with "/" stays on the console's own paths.
        EXPECT_EQ(html.compare(at + 13, 1, "/"), 0) << "a script from elsewhere: " << html.substr(at, 40);
    }
    EXPECT_EQ(scripts, 2u);
    // No inline event handler: " on<letters>=" inside a tag.
    for (size_t at = html.find(" on"); at != std::string::npos; at = html.find(" on", at + 1)) {
        // A match needs at least one letter followed directly by '='. For example, " onclick="
        // fails the check, while " once" or a bare " on" passes.
        size_t end = at + 3;
        while (end < html.size() && std::isalpha(static_cast<unsigned char>(html[end]))) ++end;
        EXPECT_FALSE(end > at + 3 && end < html.size() && html[end] == '=') << html.substr(at, 30);
    }
    EXPECT_EQ(Console::contentTypeOf("/console.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(Console::contentTypeOf("/chart.js.LICENSE"), "text/plain; charset=utf-8");
}
