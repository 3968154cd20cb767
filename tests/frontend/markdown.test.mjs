import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderMarkdown, escapeHtml } from '../../frontend/dist/format.js';

const LINK_ATTRS = 'target="_blank" rel="noopener noreferrer"';

test('renderMarkdown', async (t) => {
  const cases = [
    ['plain text', 'hello there', 'hello there'],
    ['strong', 'a **bold** b', 'a <strong>bold</strong> b'],
    ['emphasis by asterisks', 'an *it* word', 'an <em>it</em> word'],
    ['emphasis by underscores', 'an _it_ word', 'an <em>it</em> word'],
    ['underscore emphasis at the start', '_it_', '<em>it</em>'],
    ['inner underscores stay', 'three_words_joined', 'three_words_joined'],
    ['closing underscore before a letter stays', '_a_b', '_a_b'],
    ['snake case beside emphasis', 'snake_case_name and _em_', 'snake_case_name and <em>em</em>'],
    ['lone asterisk stays', 'a * b', 'a * b'],
    ['markers with nothing between stay', '**** and ``', '**** and ``'],
    ['lone backtick stays', 'a ` b', 'a ` b'],
    ['markup is escaped', '<b onclick="x()">hi</b> & co',
      '&lt;b onclick=&quot;x()&quot;&gt;hi&lt;/b&gt; &amp; co'],
    ['script tag is text', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['web link', '[site](https://example.com/a?b=1&c=2)',
      `<a href="https://example.com/a?b=1&amp;c=2" ${LINK_ATTRS}>site</a>`],
    ['http link', 'see [x](http://h.test/p)', `see <a href="http://h.test/p" ${LINK_ATTRS}>x</a>`],
    ['javascript scheme stays text', '[x](javascript:alert(1))', '[x](javascript:alert(1))'],
    ['other scheme stays text', '[f](ftp://host/file)', '[f](ftp://host/file)'],
    ['code block of one word', '```\nword\n```', '<pre><code>word</code></pre>'],
    ['code block keeps inner line breaks', '```\na\nb\n```', '<pre><code>a\nb</code></pre>'],
    ['code block on one line', '```x```', '<pre><code>x</code></pre>'],
    ['line breaks outside code blocks', 'before\n```\ncode\n```\nafter',
      'before<br><pre><code>code</code></pre><br>after'],
    ['two code blocks are two', '```a``` mid ```b```', '<pre><code>a</code></pre> mid <pre><code>b</code></pre>'],
    ['plain line breaks', 'one\ntwo\n\nthree', 'one<br>two<br><br>three'],
    ['code span', 'run `ls -l` now', 'run <code>ls -l</code> now'],
    ['code span does not cross lines', '`a\nb`', '`a<br>b`'],
    ['emphasis inside a code span', '`a *b* c`', '<code>a <em>b</em> c</code>'],
    ['emphasis inside a code block', '```\n*x*\n```', '<pre><code><em>x</em></code></pre>'],
    ['escaped code span content', '`<i>`', '<code>&lt;i&gt;</code>'],
    // Asterisks inside a word or with space inside them are arithmetic, not marks.
    ['a product stays as typed', '2*3*4', '2*3*4'],
    ['a product with strong markers stays', '2**3**4', '2**3**4'],
    ['spaced asterisks stay', 'a * b * c', 'a * b * c'],
    ['emphasis beside punctuation', '(*it*), *a b*!', '(<em>it</em>), <em>a b</em>!'],
    ['strikethrough', 'was ~~wrong~~ right', 'was <del>wrong</del> right'],
    ['a lone tilde pair stays', 'about ~~ 3 ~~ or a~~b~~c', 'about ~~ 3 ~~ or a~~b~~c'],
    ['a quote', '> said so\nreply', '<blockquote>said so</blockquote>reply'],
    ['quote lines run together', '> one\n> two', '<blockquote>one<br>two</blockquote>'],
    ['a quote marker is escaped text first', '<b> > no', '&lt;b&gt; &gt; no'],
    ['a bulleted list', 'list:\n- a\n* *b*\nend', 'list:<ul><li>a</li><li><em>b</em></li></ul>end'],
    ['a numbered list keeps its first number', '3. c\n4) d', '<ol start="3"><li>c</li><li>d</li></ol>'],
    ['a numbered list from one', '1. a\n2. b', '<ol><li>a</li><li>b</li></ol>'],
    ['a dash inside a line is no list', 'a - b', 'a - b'],
    ['a list item holding markup stays escaped', '- <img src=x>', '<ul><li>&lt;img src=x&gt;</li></ul>'],
    ['blocks inside a code block stay text', '```\n- a\n> b\n```', '<pre><code>- a\n&gt; b</code></pre>'],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(renderMarkdown(input), want));
  }
});

test('renderMarkdown keeps quotes out of link addresses', () => {
  const html = renderMarkdown('[label](https://e.test/"onmouseover=alert(1))');
  assert.ok(!html.includes('"onmouseover'), html);
  assert.match(html, /^<a href="https:\/\/e\.test\/&quot;onmouseover=alert\(1"/);
});

// Bare addresses become links after everything is escaped, so nothing the
// sender typed can become markup or a script address through them.
test('renderMarkdown links bare web addresses', async (t) => {
  const link = (url) => `<a href="${url}" ${LINK_ATTRS}>${url}</a>`;
  const cases = [
    ['a bare address', 'see https://example.com/a now', `see ${link('https://example.com/a')} now`],
    ['http too', 'http://h.test', link('http://h.test')],
    ['ampersands stay escaped', 'https://e.test/?a=1&b=2', link('https://e.test/?a=1&amp;b=2')],
    ['sentence punctuation is not part of it', 'go to https://e.test/x.', `go to ${link('https://e.test/x')}.`],
    ['a closing parenthesis it did not open', '(at https://e.test/p)', `(at ${link('https://e.test/p')})`],
    ['parentheses inside the address', 'https://e.test/w_(x)', link('https://e.test/w_(x)')],
    ['a quote ends it', '"https://e.test/q"onmouseover=x', `&quot;${link('https://e.test/q')}&quot;onmouseover=x`],
    ['a tag after it ends it', 'https://e.test/<script>', `${link('https://e.test/')}&lt;script&gt;`],
    ['ends at a line break', 'https://e.test/a\nnext', `${link('https://e.test/a')}<br>next`],
    ['other schemes stay text', 'javascript:alert(1) ftp://h/f data:text/html,x',
      'javascript:alert(1) ftp://h/f data:text/html,x'],
    ['a scheme inside a word stays text', 'xhttps://e.test', 'xhttps://e.test'],
    ['nothing after the scheme stays text', 'https:// and http://.', 'https:// and http://.'],
    ['not linked twice inside a markdown link',
      '[https://e.test/l](https://e.test/l)', `<a href="https://e.test/l" ${LINK_ATTRS}>https://e.test/l</a>`],
    ['not linked inside code', '`https://e.test/c` and ```https://e.test/b```',
      '<code>https://e.test/c</code> and <pre><code>https://e.test/b</code></pre>'],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(renderMarkdown(input), want));
  }
});

// A link whose text names one place and opens another says where it goes.
test('renderMarkdown shows the real host beside a link whose text names another', async (t) => {
  const a = (href, text) => `<a href="${href}" ${LINK_ATTRS}>${text}</a>`;
  const host = (h) => ` <span class="link-host">(${h})</span>`;
  const cases = [
    ['an address as the text of a link to another',
      '[https://a.example](https://b.example)', a('https://b.example', 'https://a.example') + host('b.example')],
    ['a bare host name as the text', '[a.example/login](https://b.example/x)',
      a('https://b.example/x', 'a.example/login') + host('b.example')],
    ['a host inside words', '[log in at a.example](https://b.example)',
      a('https://b.example', 'log in at a.example') + host('b.example')],
    ['the same host', '[b.example/docs](https://b.example/docs)', a('https://b.example/docs', 'b.example/docs')],
    ['the same host but for case and www', '[WWW.B.example](https://b.example)', a('https://b.example', 'WWW.B.example')],
    ['text that names no host', '[docs](https://b.example)', a('https://b.example', 'docs')],
    ['version numbers are no host', '[v1.2 notes](https://b.example)', a('https://b.example', 'v1.2 notes')],
    ['a user part before the real host', 'https://a.example@b.example/x',
      a('https://a.example@b.example/x', 'https://a.example@b.example/x') + host('b.example')],
    ['look-alike letters in the host: the name the browser goes to', 'https://p\u0430ypal.com/',
      a('https://p\u0430ypal.com/', 'https://p\u0430ypal.com/') + host('xn--pypal-4ve.com')],
    ['a plain bare address needs nothing', 'https://b.example/x', a('https://b.example/x', 'https://b.example/x')],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(renderMarkdown(input), want));
  }
});

test('renderMarkdown of missing text is empty', () => {
  assert.equal(renderMarkdown(undefined), '');
  assert.equal(renderMarkdown(null), '');
});

test('escapeHtml escapes the four markup characters', () => {
  assert.equal(escapeHtml(`<a href="x">&'</a>`), '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;');
});
