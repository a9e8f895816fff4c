// Diagrams from ```mermaid blocks: drawn in the preview, loaded only when a document has
// one, and as inert as the rest of the preview whatever the diagram says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, eventually, useServerAndBrowser, withPage, server } from './harness.js';

useServerAndBrowser();

const DIAGRAM_CHUNK = /\/assets\/(?:diagrams|mermaid)[^/]*\.js$/;
const open = (page, name) => openApp(page, server, `/docs/${encodeURIComponent(name)}`);

test('a diagram is drawn, its code loaded only for a document that has one, and a broken one keeps its source', async () => {
  await server.write('plain.md', '# Plain\n\nSome code:\n\n```js\nlet graph = 1;\n```\n');
  await server.write(
    'diagram.md',
    [
      '# Flow',
      '',
      '```mermaid',
      'graph TD; A-->B',
      '```',
      '',
      '```mermaid',
      'graph TD',
      '  A[unclosed --> B',
      '```',
      '',
      '```mermaid',
      'not a diagram at all',
      '```',
      '',
      'After the diagrams.',
      '',
    ].join('\n'),
  );
  await withPage(async (page) => {
    const requested = [];
    page.context().on('request', (r) => requested.push(r.url()));
    await open(page, 'plain.md');
    const preview = page.locator('#preview');
    await preview.locator('pre code', { hasText: 'let graph' }).waitFor();
    assert.deepEqual(requested.filter((u) => DIAGRAM_CHUNK.test(u)), [], 'no diagram code for a document without diagrams');

    await page.locator('#doclist').getByRole('option', { name: 'diagram.md', exact: true }).click();
    await preview.locator('.diagram svg').first().waitFor();
    assert.ok(requested.some((u) => DIAGRAM_CHUNK.test(u)), 'diagram code loaded');
    assert.equal(await preview.locator('.diagram svg').count(), 1);
    const labels = await preview.locator('.diagram svg .node').allTextContents();
    assert.deepEqual(labels.map((l) => l.trim()).sort(), ['A', 'B']);
    assert.equal(await preview.locator('.diagram svg .edgePath, .diagram svg .flowchart-link').count() > 0, true, 'an edge is drawn');

    // Both broken ones stay as their source, each with its own error line.
    await preview.locator('.diagram-error').nth(1).waitFor();
    const sources = await preview.locator('pre > code.language-mermaid').allTextContents();
    assert.deepEqual(sources, ['graph TD\n  A[unclosed --> B\n', 'not a diagram at all\n']);
    const errors = await preview.locator('.diagram-error').allTextContents();
    assert.equal(errors.length, 2);
    for (const e of errors) assert.match(e, /^This diagram could not be drawn: \S/);
    await preview.locator('p', { hasText: 'After the diagrams.' }).waitFor();
    assert.equal(await page.locator('body > [id^="dinkpot-diagram"], body > svg').count(), 0, 'no scratch element left on the page');

    // Drawings are kept by source: coming back to the document shows the same drawing
    // (each fresh drawing gets a new id) rather than drawing it again.
    const drawn = await preview.locator('.diagram svg').getAttribute('id');
    await page.locator('#doclist').getByRole('option', { name: 'plain.md', exact: true }).click();
    await preview.locator('pre code', { hasText: 'let graph' }).waitFor();
    await page.locator('#doclist').getByRole('option', { name: 'diagram.md', exact: true }).click();
    await preview.locator('.diagram svg').waitFor();
    assert.equal(await preview.locator('.diagram svg').getAttribute('id'), drawn);
  });
});

test('a hostile diagram runs nothing and draws no HTML', async () => {
  await server.write(
    'hostile.md',
    [
      '```mermaid',
      '%%{init: {"securityLevel": "loose", "htmlLabels": true, "flowchart": {"htmlLabels": true}}}%%',
      'graph TD',
      '  A["<img src=x onerror=\'window.__pwned=1\'>start"] --> B["<script>window.__pwned=2</script>end"]',
      '  click A call pwn()',
      '  click B href "javascript:window.__pwned=3"',
      '```',
      '',
    ].join('\n'),
  );
  await withPage(async (page) => {
    // A bound callback would call this.
    await page.addInitScript(() => {
      window.pwn = () => {
        window.__pwned = 'callback';
      };
    });
    await open(page, 'hostile.md');
    const svg = page.locator('#preview .diagram svg');
    await svg.waitFor();
    for (const node of await svg.locator('.node').all()) await node.click({ force: true });
    const found = await svg.evaluate((root) => ({
      scripts: root.querySelectorAll('script').length,
      foreign: root.querySelectorAll('foreignObject').length,
      html: [...root.querySelectorAll('*')].filter((el) => el.namespaceURI !== 'http://www.w3.org/2000/svg').map((el) => el.tagName),
      handlers: [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
      links: [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => /javascript:/i.test(a.value)).map((a) => a.name)),
    }));
    assert.deepEqual(found, { scripts: 0, foreign: 0, html: [], handlers: [], links: [] });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('in a dark page the diagram is drawn dark', async () => {
  await server.write('dark.md', '```mermaid\ngraph TD; A-->B\n```\n');
  const fillOf = async (scheme) => {
    let fill = null;
    await withPage(
      async (page) => {
        await open(page, 'dark.md');
        const shape = page.locator('#preview .diagram svg .node').first().locator('rect, polygon, circle, path').first();
        await shape.waitFor();
        fill = await shape.evaluate((el) => getComputedStyle(el).fill);
      },
      { colorScheme: scheme },
    );
    return fill;
  };
  const lightness = (rgb) => {
    const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map(Number);
    return (r + g + b) / 3;
  };
  const light = await fillOf('light');
  const dark = await fillOf('dark');
  assert.ok(lightness(light) > 160, `light node fill ${light}`);
  assert.ok(lightness(dark) < 100, `dark node fill ${dark}`);
});

test('a diagram already drawn follows the page into dark mode and back', async () => {
  await server.write('turning.md', '# Turning\n\n```mermaid\ngraph TD; A-->B\n```\n\nAfter.\n');
  await withPage(
    async (page) => {
      await open(page, 'turning.md');
      const shape = page.locator('#preview .diagram svg .node').first().locator('rect, polygon, circle, path').first();
      await shape.waitFor();
      const fill = () => shape.evaluate((el) => getComputedStyle(el).fill);
      const lightness = (rgb) => {
        const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map(Number);
        return (r + g + b) / 3;
      };
      assert.ok(lightness(await fill()) > 160);
      await page.emulateMedia({ colorScheme: 'dark' });
      await eventually(async () => lightness(await fill()) < 100, { message: 'drawn dark' });
      await page.emulateMedia({ colorScheme: 'light' });
      await eventually(async () => lightness(await fill()) > 160, { message: 'drawn light again' });
      assert.equal(await page.locator('#preview .diagram svg').count(), 1, 'drawn in place, not added');
      assert.equal(await page.locator('#preview pre > code.language-mermaid').count(), 0, 'the source does not come back');
    },
    { colorScheme: 'light' },
  );
});
