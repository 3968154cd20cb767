// The automated accessibility check: axe-core's script, put into a page by
// the test through the browser's debugging channel (the page's own content
// policy and bridge stay as they are), run over the whole document.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe on the page as it is now; answers its violations, each with its
// rule, impact and the selectors of the elements that break it.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.map((v) => ({
    id: v.id,
    impact: v.impact,
    nodes: v.nodes.map((n) => n.target.join(' ')),
  }));
}

// Counts by impact, for the report of a run.
export function byImpact(violations) {
  const out = { critical: 0, serious: 0, moderate: 0, minor: 0 };
  for (const v of violations) out[v.impact] = (out[v.impact] ?? 0) + v.nodes.length;
  return out;
}

// The violations that must not be there: serious and critical ones.
export function grave(violations) {
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}
