/*
 * Turns help texts written as indented raw strings into the plain text the tool prints. LongDesc
 * runs dedent, then markdown, then a trim; Examples trims and then indents line by line. The
 * Markdown step hands the text to md4c, whose callbacks drive ASCIIRenderer: each open element
 * gets a frame on a stack, and closing it merges the result into the frame below.
 */
#include "cmd/templates/templates.h"
#include "lib/text/strings.h"

#include <md4c.h>

#include <vector>

#include <fmt/format.h>

namespace pelornctl::cmd::templates {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives views into S, so S must outlive them. There is at least one line even for an empty text,
// and a closing line break yields an empty last line: "a\n" becomes "a" and "".
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = s.find('\n', start);
        // Without a further line break `nl` is npos and the length is huge; substr cuts it down to
        // what is left.
        lines.push_back(s.substr(start, nl - start));
        if (nl == std::string_view::npos) {
            return lines;
        }
        start = nl + 1;
    }
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) {
        s.remove_prefix(1);
    }
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) {
        s.remove_suffix(1);
    }
    return s;
}

// Renders Markdown as plain text. md4c reports blocks and spans as enter/leave events; each open element
// collects its rendered content in a frame, and leaving it hands the result to the enclosing frame.
class ASCIIRenderer {
public:
    // Renders one text. Only the frames are reset here, while the list counters keep their values,
    // so markdown() builds a new renderer for each call.
    std::string render(std::string_view text) {
        MD_PARSER parser{};
        parser.abi_version = 0;
        parser.flags = 0; // no extensions
        parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* self) { return as(self).enterBlock(t, d); };
        parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* self) { return as(self).leaveBlock(t, d); };
        parser.enter_span = [](MD_SPANTYPE t, void* d, void* self) { return as(self).enterSpan(t, d); };
        parser.leave_span = [](MD_SPANTYPE t, void* d, void* self) { return as(self).leaveSpan(t, d); };
        parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* self) {
            return as(self).onText(t, std::string_view(s, n));
        };
        // The bottom frame stands for the document, for which enterBlock and leaveBlock push and
        // pop nothing. It must exist before parsing, since the callbacks use top() without a
        // check.
        frames_.assign(1, Frame{});
        // The callbacks return 0 throughout, so a non-zero result comes from the parser itself;
        // the text is then returned unrendered.
        if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, this) != 0) {
            return std::string(text);
        }
        flush(frames_.back());
        return frames_.front().out;
    }

private:
    // The content of one open element. Text waits in `pending` until something other than plain
    // text follows, and everything that appends to `out` directly has to flush first, or the order
    // of the words changes.
    struct Frame {
        std::string out;
        std::string pending; // adjacent plain text, rendered as one run
        std::string link;    // target of a link or image
        bool ordered = false;
        bool itemSeen = false; // a list frame: an item of it was rendered
        bool raw = false;      // code: text is taken as it is
    };

    static ASCIIRenderer& as(void* p) { return *static_cast<ASCIIRenderer*>(p); }

    static std::string attribute(const MD_ATTRIBUTE& a) { return std::string(a.text, a.size); }

    // NormalText: each line trimmed and followed by one blank, so a paragraph's lines become one line.
    static void flush(Frame& f) {
        if (f.pending.empty()) {
            return;
        }
        // Each run is trimmed on its own and ends in one blank. "one\ntwo lines" gives "one two
        // lines ", and in "see [the docs](URL) now" the blank before "now" is cut, giving "see
        // URLnow ".
        for (auto line : splitLines(f.pending)) {
            f.out.append(trimChars(line, " \n\t"));
            f.out += ' ';
        }
        f.pending.clear();
    }

    Frame& top() { return frames_.back(); }

    // Closes the top frame and hands it over. The flush comes first, because text still waiting in
    // `pending` would not be part of the frame's `out`.
    Frame pop() {
        flush(top());
        Frame f = std::move(top());
        frames_.pop_back();
        flush(top());
        return f;
    }

    int enterBlock(MD_BLOCKTYPE type, void* detail) {
        if (type == MD_BLOCK_DOC) {
            return 0;
        }
        // Text before a nested element belongs in front of it, as with "outer" before its inner
        // list.
        flush(top());
        Frame f;
        if (type == MD_BLOCK_UL || type == MD_BLOCK_OL) {
            // Counts open lists, not items, and is taken back in leaveBlock after the list's items
            // have been written with it.
            ++listLevel_;
            f.ordered = type == MD_BLOCK_OL;
        }
        f.raw = type == MD_BLOCK_CODE || type == MD_BLOCK_HTML;
        (void)detail;
        frames_.push_back(std::move(f));
        return 0;
    }

    int leaveBlock(MD_BLOCKTYPE type, void*) {
        if (type == MD_BLOCK_DOC) {
            return 0;
        }
        Frame f = pop();
        // After pop() the top is the enclosing frame, so this is where the closed element's text
        // goes.
        std::string& out = top().out;
        switch (type) {
        case MD_BLOCK_P:
            // Breaks on both sides put an empty line between two paragraphs: "\npara one \n"
            // followed by "\npara two \n".
            out += "\n" + f.out + "\n";
            break;
        case MD_BLOCK_UL:
        case MD_BLOCK_OL:
            out += "\n" + f.out;
            --listLevel_;
            break;
        case MD_BLOCK_LI:
            listItem(f.out);
            break;
        case MD_BLOCK_CODE:
            out += codeBlock(f.out);
            break;
        case MD_BLOCK_HR:
            out += "\n----------\n";
            break;
        default:
            out += f.out; // headers, quotes, HTML and table parts: their content only
        }
        return 0;
    }

    // Writes a finished item into its list's frame, which is on top once the item's own frame is
    // popped. The indentation is one step per open list, so "inner" in a second-level list becomes
    // "    * inner ".
    void listItem(const std::string& text) {
        Frame& list = top();
        // The first item of a list restarts the count at 1, so a second list after a paragraph
        // begins with "1." again. The number written in the source is not used.
        listItemCount_ = list.itemSeen ? listItemCount_ + 1 : 1;
        list.itemSeen = true;
        std::string line;
        for (unsigned i = 0; i < listLevel_; ++i) {
            line += Indentation;
        }
        line += list.ordered ? fmt::format("{}.", listItemCount_) : std::string("*");
        list.out += line + " " + text + "\n";
    }

    static std::string codeBlock(std::string text) {
        // Drops the single line break that closes the block, which would otherwise add an indented
        // empty line at the end.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::string out = "\n";
        auto lines = splitLines(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += (i ? "\n" : "") + std::string(Indentation) + std::string(lines[i]);
        }
        return out;
    }

    int enterSpan(MD_SPANTYPE type, void* detail) {
        flush(top());
        Frame f;
        // The detail's type depends on the span type, so each cast is made only after its own type
        // test. The target is copied because leaveSpan needs it later.
        if (type == MD_SPAN_A) {
            f.link = attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
        } else if (type == MD_SPAN_IMG) {
            f.link = attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
        }
        f.raw = type == MD_SPAN_CODE;
        frames_.push_back(std::move(f));
        return 0;
    }

    int leaveSpan(MD_SPANTYPE type, void*) {
        Frame f = pop();
        // A link or image shows its target only; its words, title and alternative text are dropped.
        top().out += (type == MD_SPAN_A || type == MD_SPAN_IMG) ? f.link : f.out;
        return 0;
    }

    int onText(MD_TEXTTYPE type, std::string_view s) {
        Frame& f = top();
        // Code and HTML blocks and code spans skip the trimming below, which would destroy their
        // blanks and line breaks.
        if (f.raw) {
            f.out.append(s);
            return 0;
        }
        switch (type) {
        case MD_TEXT_NORMAL:
            f.pending.append(s);
            break;
        case MD_TEXT_SOFTBR:
            f.pending += '\n';
            break;
        case MD_TEXT_NULLCHAR:
            f.pending += "\xEF\xBF\xBD";
            break;
        case MD_TEXT_BR:
            // A hard break goes into `out` directly; in `pending` it would be folded into a blank
            // like a soft one.
            flush(f);
            f.out += '\n';
            break;
        default: // entities as written, raw HTML, code
            flush(f);
            f.out.append(s);
        }
        return 0;
    }

    std::vector<Frame> frames_;
    unsigned listItemCount_ = 0;
    unsigned listLevel_ = 0;
};

} // namespace

// Removes the indentation shared by the lines. If S starts with a line break, that break is
// dropped and all lines are measured; otherwise the first line stays as it is and the rest are
// measured without it.
std::string dedent(std::string_view s) {
    bool firstTakesPart = false;
    if (s.starts_with('\n')) {
        s.remove_prefix(1);
        firstTakesPart = true;
    }
    std::vector<std::string> lines;
    for (auto l : splitLines(s)) {
        lines.emplace_back(l);
    }
    const std::size_t first = firstTakesPart ? 0 : 1;
    std::size_t common = std::string::npos;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::size_t n = 0;
        while (n < l.size() && isSpace(l[n])) {
            ++n;
        }
        // Blank lines do not count towards the shared indentation, or one empty line would bring
        // it down to 0.
        if (n == l.size()) {
            // A blank last line shorter than the indentation seen so far is emptied.
            if (i + 1 == lines.size() && i > first && common != std::string::npos && l.size() < common) {
                lines[i].clear();
            }
            continue;
        }
        common = std::min(common, n);
    }
    if (common == std::string::npos) {
        common = 0;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        // A measured line shorter than the shared indentation can only be a blank one, and it is
        // left as it stands.
        if (i >= first && l.size() >= common) {
            l.remove_prefix(common);
        }
        out += (i ? "\n" : "") + std::string(l);
    }
    return out;
}

std::string markdown(std::string_view s) {
    return ASCIIRenderer().render(s);
}

std::string indent(std::string_view s) {
    std::string out;
    auto lines = splitLines(s);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Trimming each line drops any relative indentation, and a blank line still receives the
        // two blanks.
        out += (i ? "\n" : "") + std::string(Indentation) + std::string(lib::text::trim(lines[i]));
    }
    return out;
}

std::string LongDesc(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    // dedent has to come first: Markdown reads a line indented by a tab or four blanks as a code
    // block, so the source's own indentation would change the result.
    return std::string(lib::text::trim(markdown(dedent(s))));
}

std::string Examples(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    return indent(lib::text::trim(s));
}

} // namespace pelornctl::cmd::templates
