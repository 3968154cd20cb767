// Pure helpers that turn the page's data into what it shows: text, times,
// sizes, markdown, media types, search excerpts and the short lines of the
// Floor, the conversation and the booth panels. No DOM and no bridge here, so
// node's test runner imports this module as it is.

export const TEXT_PREVIEW_LIMIT = 8192;

// Headscale pre-authentication keys look like "hskey-auth-...". The page only
// checks the key family (up to and including the first hyphen).
export const KEY_SHOWN_PREFIX = 'hskey-auth-';
export const KEY_FAMILY_PREFIX = KEY_SHOWN_PREFIX.slice(0, KEY_SHOWN_PREFIX.indexOf('-') + 1);

export const TEXT_EXTENSIONS = new Set([
  'md', 'txt', 'log', 'csv', 'json', 'js', 'ts', 'html', 'htm', 'css', 'go', 'py', 'rb', 'rs',
  'java', 'c', 'cpp', 'h', 'hpp', 'yaml', 'yml', 'toml', 'ini', 'conf', 'sh', 'bat', 'ps1',
]);

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// ---------------------------------------------------------------- names
//
// Peer names, booth names, member names and file names are chosen by other
// people, and the page must not let one pass for another: a right-to-left
// override turns "\u202Eecila" into "alice" and "photos\u202Egpj.exe" into
// "photosexe.jpg", a zero-width space makes a second "bob", and a Cyrillic
// "о" in "bоb" looks just like the Latin one. Such characters are written
// out ("[U+202E]") wherever a name is shown, and the name is isolated from
// the text around it so that what is left of it cannot reorder that text.

// Controls and format characters (the bidi controls, the zero-width ones,
// the soft hyphen, the tag characters...), line and paragraph separators,
// and the Hangul fillers, which are letters but draw nothing.
const HIDDEN_CHAR_RE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u115f\u1160\u3164\uffa0]/u;
// A zero-width joiner between two pictographs joins an emoji sequence (a
// family, a profession) and is part of what the name shows.
const EMOJI_JOINED_RE = /\p{Extended_Pictographic}[\ufe0f\u{1f3fb}-\u{1f3ff}]?$/u;
const PICTOGRAPH_RE = /^\p{Extended_Pictographic}/u;
const LATIN_LETTER_RE = /\p{Script=Latin}/u;
// The scripts with letters that look like Latin ones. Mixed with Latin in
// one name, their letters are written out; a name wholly in one of them is
// shown as it is.
const LOOKALIKE_SCRIPT_RE = /[\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}\p{Script=Cherokee}]/u;

function codePointText(ch) {
  return `[U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`;
}

// nameParts splits a name into what it shows: plain stretches, and the
// written-out characters ({ text: "[U+202E]", odd: "invisible" | "lookalike" }).
export function nameParts(name) {
  const chars = [...String(name ?? '')];
  const mixed = chars.some((c) => LATIN_LETTER_RE.test(c)) && chars.some((c) => LOOKALIKE_SCRIPT_RE.test(c));
  const out = [];
  let plain = '';
  chars.forEach((c, i) => {
    let odd = '';
    if (HIDDEN_CHAR_RE.test(c)) {
      const joinsEmoji = c === '\u200d' && EMOJI_JOINED_RE.test(chars.slice(0, i).join(''))
        && PICTOGRAPH_RE.test(chars[i + 1] ?? '');
      if (!joinsEmoji) odd = 'invisible';
    } else if (mixed && LOOKALIKE_SCRIPT_RE.test(c)) {
      odd = 'lookalike';
    }
    if (!odd) {
      plain += c;
      return;
    }
    if (plain) out.push({ text: plain, odd: '' });
    plain = '';
    out.push({ text: codePointText(c), odd });
  });
  if (plain) out.push({ text: plain, odd: '' });
  return out;
}

// shownName is a name as the page shows it, its odd characters written out.
export function shownName(name) {
  return nameParts(name).map((p) => p.text).join('');
}

// nameText is a name for a line of plain text (a toast, a tooltip, a
// notification): shown as above and, unless it is plain ASCII, between
// first-strong isolate and pop-directional isolate, so that a right-to-left
// name keeps to its own place in the line.
export function nameText(name) {
  const shown = shownName(name);
  return /^[\x20-\x7e]*$/.test(shown) ? shown : `\u2068${shown}\u2069`;
}

const LINK_ATTRS = 'target="_blank" rel="noopener noreferrer"';

// The stretches of rendered markup where a bare address must not become a
// link: links already made, code, and the tags themselves. The text between
// them is escaped, so every "<" in it starts one of these.
const NOT_LINKED_RE = /(<a\b[^>]*>[\s\S]*?<\/a>|<pre><code>[\s\S]*?<\/code><\/pre>|<code>[\s\S]*?<\/code>|<[^>]*>)/;
// A web address in escaped text: it ends at white space, at a tag, and at
// any entity but "&amp;" (an escaped "<", ">" or quote is not part of it).
const BARE_ADDRESS_RE = /\bhttps?:\/\/(?:[^\s<&]|&amp;)+/g;
// Punctuation that closes the sentence around an address rather than the address.
const ADDRESS_TAIL_RE = /(?:[.,;:!?'*_\]]|&amp;)+$/;

// Host names as a link's text may show them: dot-separated labels ending
// in letters ("b.example", "xn--80ak6aa92e.com", "münchen.de").
const SHOWN_HOST_RE = /[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)*\.\p{L}[\p{L}\p{N}-]*/gu;

function unescapeHtml(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
}

// realHostNote says where a link goes, " (b.example)" after it, when its
// text (escaped markup) names some other host: "[https://a.example](https://b.example)",
// an address with a user part ("https://a.example@b.example"), or one
// whose host is written in look-alike letters (the browser goes to its
// xn-- form). Text that names no host at all ("docs") needs no note.
function realHostNote(label, href) {
  let real;
  try {
    real = new URL(unescapeHtml(href)).hostname.toLowerCase();
  } catch {
    return '';
  }
  const bare = (h) => h.toLowerCase().replace(/^www\./, '');
  const shown = unescapeHtml(label).match(SHOWN_HOST_RE) || [];
  if (!real || shown.every((h) => bare(h) === bare(real))) return '';
  return ` <span class="link-host">(${escapeHtml(real)})</span>`;
}

// linkBareAddresses makes each bare http(s) address of escaped markup a
// link. Only the two web schemes qualify, so no other scheme ever lands in
// an href.
function linkBareAddresses(markup) {
  return markup
    .split(NOT_LINKED_RE)
    .map((part, i) => (i % 2 === 1 ? part : part.replace(BARE_ADDRESS_RE, (found) => {
      let url = found.replace(ADDRESS_TAIL_RE, '');
      // A closing parenthesis belongs to the address only when it opened one.
      while (url.endsWith(')') && !url.includes('(')) url = url.slice(0, -1);
      if (!/^https?:\/\/./.test(url)) return found;
      return `<a href="${url}" ${LINK_ATTRS}>${url}</a>${realHostNote(url, url)}${found.slice(url.length)}`;
    })))
    .join('');
}

// Block lines of escaped text: a quote ("> ", escaped), a bulleted item
// ("- " or "* ") and a numbered one ("1. " or "1) ").
const QUOTE_LINE_RE = /^&gt; ?(.*)$/;
const BULLET_LINE_RE = /^[-*] +(.*)$/;
const NUMBERED_LINE_RE = /^(\d{1,9})[.)] +(.*)$/;

// renderBlocks turns the lines of rendered markup outside code blocks into
// quotes, lists and lines ending in line breaks. Runs of quote lines make
// one quote, runs of items one list; a list numbered from other than 1
// keeps its first number.
function renderBlocks(part) {
  const lines = part.split('\n');
  const out = [];
  let open = null; // { kind: "quote" | "ul" | "ol", items }
  const close = () => {
    if (!open) return;
    if (open.kind === 'quote') out.push({ block: `<blockquote>${open.items.join('<br>')}</blockquote>` });
    else {
      const start = open.kind === 'ol' && open.start !== 1 ? ` start="${open.start}"` : '';
      out.push({ block: `<${open.kind}${start}>${open.items.map((i) => `<li>${i}</li>`).join('')}</${open.kind}>` });
    }
    open = null;
  };
  const add = (kind, item, start = 1) => {
    if (!open || open.kind !== kind) {
      close();
      open = { kind, items: [], start };
    }
    open.items.push(item);
  };
  for (const line of lines) {
    let m;
    if ((m = QUOTE_LINE_RE.exec(line))) add('quote', m[1]);
    else if ((m = BULLET_LINE_RE.exec(line))) add('ul', m[1]);
    else if ((m = NUMBERED_LINE_RE.exec(line))) add('ol', m[2], Number(m[1]));
    else {
      close();
      out.push({ line });
    }
  }
  close();
  // Line breaks go between lines; a block ends its own line.
  let html = '';
  out.forEach((piece, i) => {
    const next = out[i + 1];
    if (piece.block !== undefined) html += piece.block;
    else html += piece.line + (next && next.line !== undefined ? '<br>' : '');
  });
  return html;
}

// renderMarkdown turns message text into markup: everything is escaped first,
// then a small markdown subset is applied to the escaped text. Asterisks
// and tildes mark text only at a word's edge, inside them no space at
// either end: "2*3*4" and "a * b * c" stay as typed.
export function renderMarkdown(text) {
  let s = escapeHtml(text ?? '');
  s = s.replace(/```\n?([\s\S]*?)\n?```/g, '<pre><code>$1</code></pre>');
  s = s.replace(/`([^`\n]+)`/g, '<code>$1</code>');
  s = s.replace(/(^|[^\p{L}\p{N}*])\*\*([^*\s](?:[^*\n]*[^*\s])?)\*\*(?![\p{L}\p{N}*])/gu, '$1<strong>$2</strong>');
  s = s.replace(/(^|[^\p{L}\p{N}*])\*([^*\s](?:[^*\n]*[^*\s])?)\*(?![\p{L}\p{N}*])/gu, '$1<em>$2</em>');
  s = s.replace(/(^|[^_])_([^_\n]+)_(?![A-Za-z0-9_])/g, '$1<em>$2</em>');
  s = s.replace(/(^|[^\p{L}\p{N}~])~~([^~\s](?:[^~\n]*[^~\s])?)~~(?![\p{L}\p{N}~])/gu, '$1<del>$2</del>');
  s = s.replace(
    /\[([^\]\n]+)\]\((https?:\/\/[^)\s]+)\)/g,
    (_, label, href) => `<a href="${href}" ${LINK_ATTRS}>${label}</a>${realHostNote(label, href)}`,
  );
  s = linkBareAddresses(s);
  return s
    .split(/(<pre><code>[\s\S]*?<\/code><\/pre>)/)
    .map((part, i) => (i % 2 === 1 ? part : renderBlocks(part)))
    .join('');
}

const TIMESTAMP_RE = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:Z|([+-])(\d{2}):(\d{2}))$/;

function daysInMonth(year, month) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

// parseTimestamp reads timestamp text (RFC 3339, up to nine fraction digits).
// It answers { sec, nsec } since the Unix epoch, or null when the text does not parse.
export function parseTimestamp(text) {
  const m = TIMESTAMP_RE.exec(typeof text === 'string' ? text : '');
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offset = 0;
  if (m[8]) {
    const oh = Number(m[9]);
    const om = Number(m[10]);
    if (oh > 23 || om > 59) return null;
    offset = (oh * 60 + om) * 60 * (m[8] === '-' ? -1 : 1);
  }
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, 0);
  return { sec: d.getTime() / 1000 - offset, nsec: m[7] ? Number(m[7].padEnd(9, '0')) : 0 };
}

export function compareInstants(a, b) {
  return a.sec - b.sec || a.nsec - b.nsec;
}

// shortTime gives the local time of day (hours and minutes, two digits each)
// of a timestamp text, or "" when it does not parse.
export function shortTime(text, locale = undefined, timeZone = undefined) {
  const t = parseTimestamp(text);
  if (!t) return '';
  const opts = { hour: '2-digit', minute: '2-digit' };
  if (timeZone) opts.timeZone = timeZone;
  try {
    return new Date(t.sec * 1000 + Math.floor(t.nsec / 1e6)).toLocaleTimeString(locale, opts);
  } catch {
    return '';
  }
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAY_MS = 24 * 60 * 60 * 1000;

export function timestampMs(text) {
  const t = parseTimestamp(text);
  return t ? t.sec * 1000 + Math.floor(t.nsec / 1e6) : null;
}

// The calendar day of an instant where the user is (or in timeZone), as
// { y, m, d } with m from 1.
function calendarDay(ms, timeZone) {
  if (!timeZone) {
    const d = new Date(ms);
    return { y: d.getFullYear(), m: d.getMonth() + 1, d: d.getDate() };
  }
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone, year: 'numeric', month: 'numeric', day: 'numeric',
  }).formatToParts(new Date(ms));
  const get = (type) => Number(parts.find((p) => p.type === type).value);
  return { y: get('year'), m: get('month'), d: get('day') };
}

// A day as a whole number, for telling days apart and one day from the next.
function dayNumber(day) {
  return Math.round(Date.UTC(day.y, day.m - 1, day.d) / DAY_MS);
}

// dayKey names the local day of a timestamp text ("" when it does not parse):
// two times fall on the same day exactly when their keys are equal.
export function dayKey(text, timeZone = undefined) {
  const ms = timestampMs(text);
  if (ms === null) return '';
  const day = calendarDay(ms, timeZone);
  return `${day.y}-${String(day.m).padStart(2, '0')}-${String(day.d).padStart(2, '0')}`;
}

// dayLabel is the heading of a day in a conversation: "Today", "Yesterday",
// else weekday, day and month ("Mon 9 Dec"), with the year when it is not
// the current one ("Fri 29 Dec 2023"). "" when the text does not parse.
export function dayLabel(text, nowMs = Date.now(), timeZone = undefined) {
  const ms = timestampMs(text);
  if (ms === null) return '';
  const day = calendarDay(ms, timeZone);
  const today = calendarDay(nowMs, timeZone);
  const diff = dayNumber(today) - dayNumber(day);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  const weekday = WEEKDAYS[new Date(Date.UTC(day.y, day.m - 1, day.d)).getUTCDay()];
  const label = `${weekday} ${day.d} ${MONTHS[day.m - 1]}`;
  return day.y === today.y ? label : `${label} ${day.y}`;
}

// fullTime is the date and time of a timestamp text in words, for the
// tooltip of a shown time; "" when the text does not parse.
export function fullTime(text, locale = undefined, timeZone = undefined) {
  const ms = timestampMs(text);
  if (ms === null) return '';
  const opts = {
    weekday: 'long', year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
  };
  if (timeZone) opts.timeZone = timeZone;
  try {
    return new Date(ms).toLocaleString(locale, opts);
  } catch {
    return '';
  }
}

// dayAndTime is a time with its day, as a search hit shows it: "Today 09:41",
// "Mon 9 Dec 14:02".
export function dayAndTime(text, nowMs = Date.now(), timeZone = undefined) {
  const day = dayLabel(text, nowMs, timeZone);
  return day ? `${day} ${shortTime(text, undefined, timeZone)}` : '';
}

// unreadTitle is the window title while n messages are unread.
export function unreadTitle(n) {
  return n > 0 ? `(${n}) Tandemoor` : 'Tandemoor';
}

export function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB`;
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`;
  return `${(v / 1024 ** 3).toFixed(2)} GB`;
}

function isHighSurrogateAt(s, i) {
  const c = s.charCodeAt(i);
  return c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
}

// countChars counts characters (code points), not UTF-16 units.
export function countChars(s) {
  let n = 0;
  for (let i = 0; i < s.length; i += isHighSurrogateAt(s, i) ? 2 : 1) n++;
  return n;
}

// A message travels in one frame of at most 256 KiB with its envelope, and
// a character takes up to six bytes of the frame's JSON (a control
// character written out as \u00XX): a longer message could never leave.
export const MESSAGE_MAX_CHARS = 40000;

// messageTooLong answers the refusal of a message text, or "".
export function messageTooLong(text) {
  return countChars(String(text ?? '')) > MESSAGE_MAX_CHARS
    ? `message too long (at most ${MESSAGE_MAX_CHARS} characters)` : '';
}

// cutChars keeps the first n characters of s without splitting a surrogate pair.
export function cutChars(s, n) {
  const str = String(s ?? '');
  let i = 0;
  for (let k = 0; i < str.length && k < n; k++) i += isHighSurrogateAt(str, i) ? 2 : 1;
  return str.slice(0, i);
}

export function collapseSpace(s) {
  return String(s ?? '').replace(/\s+/g, ' ');
}

export function fileExtension(name) {
  if (typeof name !== 'string' || name === '') return '';
  const i = name.lastIndexOf('.');
  return (i < 0 ? name : name.slice(i + 1)).toLowerCase();
}

export function isTextFileName(name) {
  const ext = fileExtension(name);
  return ext !== '' && TEXT_EXTENSIONS.has(ext);
}

// normalizeMime reads a media type as announced by the sender, who may pad
// it with white space, write it in capitals or add parameters: what counts is
// the type alone, trimmed and in lower case (" Text/HTML; charset=x" is
// "text/html"). Every choice made from an announced type goes through here.
export function normalizeMime(mime) {
  return String(mime ?? '').split(';')[0].trim().toLowerCase();
}

// previewKind says how a received, completed file is previewed: "image",
// "video", "audio", "pdf", "text" or "" (no preview).
export function previewKind(mime, filename) {
  const m = normalizeMime(mime);
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  if (m === 'application/pdf') return 'pdf';
  if (m.startsWith('text/') || isTextFileName(filename)) return 'text';
  return '';
}

// Sent and received files alike: the sender's page loads its own copy.
export function slingPreviewKind(rec) {
  if (!rec || (rec.direction !== 'in' && rec.direction !== 'out') || rec.status !== 'complete' || !rec.catchUrl) return '';
  return previewKind(rec.mime, rec.filename);
}

export function isMediaMime(mime) {
  const m = normalizeMime(mime);
  return m.startsWith('video/') || m.startsWith('audio/');
}

// slingProgress answers the fill of a sling card's progress bar in whole
// percent, or null when the card shows no bar.
export function slingProgress(rec) {
  const known = typeof rec.bytes === 'number';
  if (!(rec.status === 'started' || (rec.status !== 'complete' && known))) return null;
  const size = Number(rec.size) || 0;
  if (!known || size <= 0) return 0;
  return Math.max(0, Math.min(100, Math.round((rec.bytes / size) * 100)));
}

export function slingStatusText(rec) {
  const out = rec.direction === 'out';
  let text;
  switch (rec.status) {
    case 'preparing': return 'preparing…';
    case 'started': text = out ? 'sending...' : 'receiving...'; break;
    case 'complete': text = out ? 'sent' : 'caught'; break;
    case 'failed': {
      const who = cancelledBy(rec);
      if (who) text = `cancelled by ${who}`;
      else text = rec.reason ? `failed: ${slingFailReason(rec.reason)}` : 'failed';
      break;
    }
    default: return '';
  }
  // A transfer that went on after a cut says how much was already there.
  const from = Number(rec.resumedFrom) || 0;
  const size = Number(rec.size) || 0;
  if (from > 0 && size > 0) text += `, resumed at ${Math.floor((from * 100) / size)}%`;
  return text;
}

// cancelledBy says who cancelled a failed sling, "" when no one did: the
// user here ("cancelled"), the receiver (who rejects with "cancelled"), or
// the sender (the receiver's side says "cancelled by <sender>").
function cancelledBy(rec) {
  const r = String(rec.reason ?? '');
  if (r === 'cancelled') return 'you';
  if (r === 'rejected: cancelled') return nameText(rec.peer);
  const by = /^cancelled by (.+)$/s.exec(r);
  return by ? nameText(by[1]) : '';
}

// slingFailReason says why a sling failed in the user's words: every way a
// connection can end reads "connection closed"; other reasons as the hub
// gave them.
export function slingFailReason(reason) {
  const r = String(reason);
  if (/^connection closed|closed network connection|broken pipe|connection reset|^connection lost/i.test(r)) {
    return 'connection closed';
  }
  return r;
}

// How much one new reading weighs in the moving speed: enough to follow a
// change within a few seconds, little enough that one burst does not jump.
const RATE_WEIGHT = 0.3;

// nextRate folds one progress reading ({ at: milliseconds, bytes }) into the
// running estimate ({ at, bytes, rate } with rate in bytes per second, or
// null before the first reading). A reading that goes back in bytes (the
// same id started over) starts the estimate afresh.
export function nextRate(prev, sample) {
  const at = Number(sample?.at);
  const bytes = Number(sample?.bytes);
  if (!Number.isFinite(at) || !Number.isFinite(bytes)) return prev ?? null;
  if (!prev || bytes < prev.bytes) return { at, bytes, rate: 0 };
  const dt = (at - prev.at) / 1000;
  if (dt <= 0) return { ...prev, bytes: Math.max(prev.bytes, bytes) };
  const now = (bytes - prev.bytes) / dt;
  const rate = prev.rate > 0 ? prev.rate + RATE_WEIGHT * (now - prev.rate) : now;
  return { at, bytes, rate };
}

// formatDuration writes whole seconds as people read a time left.
export function formatDuration(seconds) {
  const s = Math.max(1, Math.ceil(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const m = Math.floor(s / 60);
    const rest = s % 60;
    return rest ? `${m} min ${rest} s` : `${m} min`;
  }
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return m ? `${h} h ${m} min` : `${h} h`;
}

// transferText is the speed and time-left line of a moving transfer, ""
// while there is no speed to tell yet.
export function transferText(rate, bytes, size) {
  const r = Number(rate) || 0;
  if (r <= 0) return '';
  const left = Math.max(0, (Number(size) || 0) - (Number(bytes) || 0));
  return `${formatBytes(Math.round(r))}/s · ${formatDuration(left / r)} left`;
}

// slingErrorText is the error of a file slung from the page, "<name>: <why>",
// with the staged copy's path (which the application's errors name) written
// as the file's own name.
export function slingErrorText(filename, err, stagedPath = '') {
  let why = errText(err);
  if (stagedPath) why = why.split(stagedPath).join(filename);
  return `${nameText(filename)}: ${why}`;
}

// textPreview cuts a received text to the preview limit and gives the note
// shown under a cut preview ("" when the text is shown whole).
export function textPreview(text) {
  const n = countChars(text);
  if (n <= TEXT_PREVIEW_LIMIT) return { shown: text, note: '' };
  return {
    shown: cutChars(text, TEXT_PREVIEW_LIMIT),
    note: `(truncated; ${formatBytes(n)} total - click "open" for full file)`,
  };
}

// snippetSegments splits a search excerpt into plain and highlighted stretches.
// The store escapes the message's own text ("&", "<" and ">"), so that a
// "<mark>" someone wrote reads "&lt;mark&gt;" and only the store's markers
// highlight; each stretch is the message's text again, shown as text.
export function snippetSegments(snippet) {
  const s = String(snippet ?? '');
  const out = [];
  const re = /<mark>([\s\S]*?)<\/mark>/g;
  let last = 0;
  let m;
  while ((m = re.exec(s)) !== null) {
    if (m.index > last) out.push({ text: unescapeHtml(s.slice(last, m.index)), mark: false });
    if (m[1] !== '') out.push({ text: unescapeHtml(m[1]), mark: true });
    last = re.lastIndex;
  }
  if (last < s.length) out.push({ text: unescapeHtml(s.slice(last)), mark: false });
  return out;
}

// hitWhere is the location line of a search hit.
export function hitWhere(hit, booths, timeFn = dayAndTime) {
  let where;
  if (hit.boothId) {
    const booth = (booths || []).find((b) => b.id === hit.boothId);
    where = `Booth · ${nameText(booth ? booth.name : cutChars(hit.boothId, 8))}`;
  } else {
    where = `${hit.direction === 'out' ? 'to' : 'from'} ${nameText(hit.peer)}`;
  }
  return `${where} · ${timeFn(hit.at)}`;
}

export function hitSnippetText(hit) {
  return hit.snippet ? hit.snippet : cutChars(hit.text ?? '', 120);
}

// hitSegments gives the stretches a search hit shows. Only the store's own
// excerpt carries highlight markers; a message's text shown in its place is
// plain text throughout, whatever it holds.
export function hitSegments(hit) {
  if (hit.snippet) return snippetSegments(hit.snippet);
  const text = hitSnippetText(hit);
  return text === '' ? [] : [{ text, mark: false }];
}

export function parseMembers(answer) {
  return String(answer ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// keyFromInvite finds the invite key in what a friend sent and the user
// pasted: the key itself, Tandemoor's invite link (the key is the "k" of
// its fragment, ".../join#k=<key>&c=..."), or the invite text, which holds
// the key on a line of its own and may hold the link. Anything else comes
// back trimmed, for inviteKeyError to say what is wrong with it.
export function keyFromInvite(pasted) {
  const s = String(pasted ?? '').trim();
  for (const [link] of s.matchAll(/https?:\/\/[^\s<>"']+/g)) {
    try {
      const k = new URLSearchParams(new URL(link).hash.replace(/^#/, '')).get('k');
      if (k && k.trim()) return k.trim();
    } catch { /* not a link after all */ }
  }
  const words = s.split(/\s+/).map((w) => w.replace(/^["'(<]+|["')>.,;:!?]+$/g, ''));
  return words.find((w) => w.startsWith(KEY_FAMILY_PREFIX)) || s;
}

// inviteKeyError answers the onboarding error for a trimmed key, or "".
export function inviteKeyError(key) {
  if (key.startsWith(KEY_FAMILY_PREFIX)) return '';
  return `Invite keys start with "${KEY_FAMILY_PREFIX}". Double-check what you pasted.`;
}
export function peerDotClass(peer, presence) {
  if (peer.connected) return presence === 'idle' || presence === 'away' ? presence : 'connected';
  if (peer.tailnetOnline) return 'online';
  return 'offline';
}

export function peerMetaText(peer) {
  if (peer.connected) return 'live';
  if (peer.tailnetOnline) return 'online';
  return '';
}

export function chatStateLine(peer) {
  if (peer && peer.connected) return 'live';
  if (peer && peer.tailnetOnline) return 'online - not yet connected';
  return 'offline';
}

export function notepadMetaText(np, timeFn = shortTime) {
  if (!np || !np.lastEditor) return '(empty)';
  let s = `v${np.version ?? 0} by ${nameText(np.lastEditor)}`;
  if (np.lastModified) s += ` - ${timeFn(np.lastModified)}`;
  return s;
}

// "carol is editing…", "carol and dave are editing…"; empty for nobody.
export function notepadEditingText(names) {
  if (!names || names.length === 0) return '';
  const shown = names.map(nameText);
  if (shown.length === 1) return `${shown[0]} is editing…`;
  return `${shown.slice(0, -1).join(', ')} and ${shown.at(-1)} are editing…`;
}

export function replyChipText(parent) {
  return `↳ ${parent ? cutChars(collapseSpace(parent.text), 80) : '(message)'}`;
}

// applyReaction gives the reactions map after one "reaction" event. The map
// ---------------------------------------------------------------- errors
//
// The application's error texts are written for its log. The ones people
// meet are rewritten here, where the page shows them, to say what happened
// in their words and what to do; the page's console keeps the original.

// A name as the engine quotes it ("bob", with escapes), or bare.
const QUOTED_NAME = '"((?:[^"\\\\]|\\\\.)*)"';
const unquote = (s) => s.replace(/\\(.)/g, '$1');
const noOne = (name) => `no one called ${nameText(unquote(name))} on your tailnet`;

const ERROR_TEXTS = [
  [new RegExp(`\\bdial ([^\\s:]+):\\d+: unknown tailnet node\\b`), (m) => noOne(m[1])],
  [new RegExp(`\\bunknown tailnet node ${QUOTED_NAME}`), (m) => noOne(m[1])],
  // A message to a name the tailnet does not know.
  [/^not connected to (.+)$/, (m) => noOne(m[1])],
  [new RegExp(`\\bno active connection to ${QUOTED_NAME}`), (m) => `${nameText(unquote(m[1]))} is not connected right `
    + 'now: try again once they show as live on The Floor'],
  [/\bauth key is not valid on this tailnet\b/, () => 'This invite key is not valid on this tailnet: it may be '
    + 'mistyped, used up or meant for another tailnet. Ask the friend who invited you for a new one (they make it '
    + 'in Backstage → Invite a friend).'],
  [/\brequest body too large\b/, (m, action) => (action === 'send' || action === 'edit'
    ? messageTooLong('x'.repeat(MESSAGE_MAX_CHARS + 1)) : `${action}: too much to send at once`)],
  // The full-text engine's reading of a query.
  [/\bfts5: |\bsyntax error\b|\bunterminated string\b|\bmalformed MATCH\b|\bno such column\b/,
    (m, action) => (action === 'search'
      ? 'search could not read that: type plain words, or put an exact phrase in "double quotes"'
      : '')],
];

// userErrorText is the line the page shows for an error text of the
// application met while doing action ("send", "connect"...; "" when the
// place says it already): a rewritten one, or "<action>: <text>".
export function userErrorText(action, text) {
  const raw = String(text ?? '');
  for (const [re, say] of ERROR_TEXTS) {
    const m = re.exec(raw);
    const said = m ? say(m, action) : '';
    if (said) return said;
  }
  return action ? `${action}: ${raw}` : raw;
}

// infoText is the line of an "info" event in the user's words: a peer's
// goodbye says who left and why.
export function infoText(peer, text) {
  const t = String(text ?? '');
  const bye = /^BYE: (.*)$/s.exec(t);
  if (!bye) return t;
  const who = nameText(peer);
  if (bye[1] === 'window closed') return `${who} closed Tandemoor`;
  if (bye[1] === '(no reason)' || bye[1] === '') return `${who} left`;
  return `${who} left: ${bye[1]}`;
}

export function errText(e) {
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
