#pragma once

#include <cstddef>

// CSS texts of the parser's cases: what each parses to and how many warnings it logs.
struct StyleSheetCase
{
    const char* css;
    // The parsed sheet in the parser test's compact form.
    const char* sheet;
    std::size_t warnings;
};

inline constexpr StyleSheetCase kStyleSheetCases[] = {
    // Selectors.
    {".ENCC { Name: English; lang: en-US; }", ".ENCC{Name:'English';lang:'en-US'}", 0},
    {"p, h1.big { color: #f00; margin: 0 1.5em 10% }", "p,h1.big{color:rgba(255,0,0,255);margin:0 1.5[em] 10%}", 0},
    {"a:hover, p::first-line, q:!x, .!y { a: b }", "a:hover,p::first-line,q:!x,.!y{a:'b'}", 0},
    {"*#top.a.b:first-child[x=\"1\" /* c */] { a: b }", "*#top.a.b:first-child[x=\"1\" ]{a:'b'}", 0},
    {"-1x { a: b }", "-1x{a:'b'}", 0},
    {"div p.x, p  q /* c */ r { a: b }", "div p.x,p q r{a:'b'}", 0},
    {"[lang] { a: b }", "root{a:'b'}", 0},
    {"p { a: b }q { c: d }", "p{a:'b'} | q{c:'d'}", 0},
    {"p { }", "p{}", 0},
    {"p { a: ; ; }", "p{}", 0},
    {"/* c */ p /* d */ { /* e */ a /* f */ : /* g */ b /* h */ c; }", "p{a:'b' 'c'}", 0},
    // Typed values.
    {"p { c: #AbC; d: #abcdef }", "p{c:rgba(170,187,204,255);d:rgba(171,205,239,255)}", 0},
    {"p { color: rgba(255, 0, 0, 50%) }", "p{color:rgba(255,0,0,128)}", 0},
    {"p { c: RGB(1,2); d: rgb(300, -4, 2.5, 1%) }", "p{c:rgba(1,2,0,255);d:rgba(255,0,3,3)}", 0},
    {"p { c: hsva(10%, 300, -5, 0.5); d: hsv(1, 2, 3) }", "p{c:hsva(26,255,0,1);d:hsva(1,2,3,255)}", 0},
    {"p { a: -1.5px .5 -.25em 1.5e3 7 }", "p{a:-1.5[px] 0.5 -0.25[em] 1.5[e3] 7}", 0},
    {"p { w: 50%, -2.5% }", "p{w:50% -2.5%}", 0},
    {"p { font-family: 'Times New Roman', serif }", "p{font-family:'Times New Roman' 'serif'}", 0},
    {"p { a: \"x;y}\"; b: 'two\nlines' }", "p{a:'x;y}';b:'two\nlines'}", 0},
    {"p { a: '' b }", "p{a:'b'}", 0},
    // Function arguments.
    {"p { x: url( a  b ) }", "p{x:url(a b)}", 0},
    {"p { x: f( x , y ) }", "p{x:f(x ,y)}", 0},
    {"p { x: f(g(1, 2) \"x ) y\") }", "p{x:f(g(1,2)\"x ) y\")}", 0},
    {"p { x: f(a/* c */b), g(a\\b) }", "p{x:f(a b) g(a\\b)}", 0},
    // Escapes.
    {".a\\62 c { n: 'x\\'y\\tz\\q' }", ".ac{n:'x'y\tz?'}", 0},
    {"p\\41\r\nx { a: b }", "px{a:'b'}", 0},
    {"p { a: 'x\\\ny'; b: c }", "p{b:'c'}", 1},
    // Rule 1: a declaration that cannot be read is skipped up to ";" or "}".
    {"p { a: #abcd; b: #abcde; c: #AbC }", "p{c:rgba(170,187,204,255)}", 2},
    {"p { a: 1.; b: c }", "p{b:'c'}", 1},
    {"p { a: \"s\"x; b: 1%x; c: f(1)x; d: e }", "p{a:'s';b:1%;c:f(1);d:'e'}", 3},
    {"p { a b: c; d: e }", "p{d:'e'}", 1},
    {"p { a: b > c } q { d: e }", "p{a:'b'} | q{d:'e'}", 1},
    // Rule 2: a rule set whose selectors cannot be read is read again as a declaration.
    {"p > q { color: red }", "", 1},
    {"p/x { a: b }", "", 1},
    {"p, q", "", 1},
    {"color: red;", "root{color:'red'}", 0},
    {"a:b;c { d: e }", "c{d:'e'} | root{a:'b'}", 0},
    {"a: b", "root{a:'b'}", 0},
    // Rule 2 after a complete rule set, then rule 4: these once read the same text again
    // without end.
    {"p { a: b };", "", 1},
    {"p { a: b } }", "p{a:'b'}", 0},
    {"p { a: b }}q { c: d }", "", 1},
    {".a:b; ;", "", 1},
    {"a:b;} p { c: d }", "root{a:'b'}", 0},
    {"x[;x[;x[;", "", 3},
    // Rules 4 and 5: a stray character at the top ends the parse, the end of the text
    // inside a block drops the rule set.
    {"p { a: b } ;", "p{a:'b'}", 0},
    {"p { a: b } @media q { c: d }", "p{a:'b'}", 0},
    {"p { a: b } /x q { c: d }", "p{a:'b'}", 0},
    {"x { a: b", "", 1},
    {"x { a: f(1", "", 0},
    {"x { a: b /* open", "", 1},
    {"", "", 0},
};
