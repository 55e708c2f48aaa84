// Loads the host's page in headless Chromium, calls commands through the built-in page's script
// and through web/src/transport.ts, and receives channel messages on both; both report the
// window's frame after a resize. It checks the page's content-security policy, the theme set
// before the first paint, the plugin calls the page may and may not make, and that a second
// launch serves on the first one's port, where the interface's local storage is found again.
//   node host_browser_test.cjs <host_fixture> <transport.ts>
// playwright-core and typescript are found through NODE_PATH (scripts/setup.d/browser-test.sh).
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");
const ts = require("typescript");

const [fixture, transportSource] = process.argv.slice(2);
const chromiumPath = process.env.TOVANA_CHROMIUM || "/usr/bin/chromium";
let failed = 0;
let passed = 0;

async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAILED ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

function startHost(args = []) {
  const child = spawn(fixture, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the host ended with ${code}`)));
    const reports = [];
    lines.once("line", (url) => {
      lines.on("line", (line) => {
        if (line.startsWith("window ")) reports.push(JSON.parse(line.slice("window ".length)));
      });
      resolve({ child, url, reports });
    });
  });
}

async function until(condition, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function stopHost(child) {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", resolve);
    child.stdin.end();
  });
}

// Records the document element's classes and colour scheme as the body is first inserted, before
// anything of the page can be painted.
function recordThemeAtFirstBody() {
  window.__themeAtBody = null;
  new MutationObserver((_, observer) => {
    if (!document.body) return;
    const root = document.documentElement;
    window.__themeAtBody = { classes: root.className, scheme: root.style.colorScheme };
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}

function transportModule() {
  const source = fs.readFileSync(transportSource, "utf8");
  const out = ts.transpileModule(source, {
    compilerOptions: { target: ts.ScriptTarget.ES2020, module: ts.ModuleKind.ESNext },
  });
  return `${out.outputText}\nwindow.__transport = { connect };\n`;
}

function typeErrors() {
  const program = ts.createProgram([transportSource], {
    strict: true, noEmit: true, target: ts.ScriptTarget.ES2020, module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler, lib: ["lib.es2020.d.ts", "lib.dom.d.ts"],
  });
  return ts.getPreEmitDiagnostics(program).map((d) =>
    ts.flattenDiagnosticMessageText(d.messageText, "\n"));
}

async function main() {
  await check("transport.ts type-checks against the bindings", async () => {
    assert.deepEqual(typeErrors(), []);
  });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tovana-browser-"));
  // The policy admits no inline script it does not know, so transport.ts is served as a file.
  const transportFile = path.join(profile, "transport.js");
  fs.writeFileSync(transportFile, transportModule());
  const { child, url, reports } = await startHost(["--file", `/transport.js=${transportFile}`]);
  const token = new URL(url).searchParams.get("token");
  const timer = setTimeout(() => {
    console.log("FAILED: the browser test took longer than 60 s");
    process.exit(1);
  }, 60000);
  let browser;
  try {
    // The flags that keep Chromium from reaching for the network, which is closed here.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: [
        "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ],
    });
    await browser.addInitScript(recordThemeAtFirstBody);
    const page = browser.pages()[0] || (await browser.newPage());
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));

    await check("the served page loads its script and subscribes", async () => {
      await page.goto(url);
      await page.waitForFunction(() => window.tovanaHost !== undefined);
      assert.equal(await page.title(), "Tovana");
      // "Ready" only once subscribe has answered.
      await page.waitForFunction(() => document.getElementById("status").textContent !== "Starting…");
      assert.equal(await page.textContent("#status"), "Ready");
    });

    await check("the policy runs the page's own scripts and WebAssembly, and nothing else", async () => {
      const result = await page.evaluate(async () => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          violations.push(e.effectiveDirective));
        const injected = document.createElement("script");
        injected.textContent = "window.__injected = true;";
        document.head.appendChild(injected);
        let foreign = "answered";
        try {
          await fetch("http://localhost:9/elsewhere");
        } catch (e) {
          foreign = "refused";
        }
        let wasm = false;
        try {
          await WebAssembly.compile(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
          wasm = true;
        } catch (e) {}
        await new Promise((resolve) => setTimeout(resolve, 100));
        return { injected: window.__injected === true, foreign, wasm, violations: violations.sort() };
      });
      assert.deepEqual(result, {
        injected: false, foreign: "refused", wasm: true, violations: ["connect-src", "script-src-elem"],
      });
    });

    await check("tovana.theme sets the theme before the first paint", async () => {
      const cases = [
        { stored: null, media: "dark", theme: "light" },
        { stored: "dark", media: "light", theme: "dark" },
        { stored: "light", media: "dark", theme: "light" },
        { stored: "system", media: "dark", theme: "dark" },
        { stored: "system", media: "light", theme: "light" },
      ];
      for (const c of cases) {
        await page.emulateMedia({ colorScheme: c.media });
        await page.evaluate((stored) => {
          if (stored === null) localStorage.removeItem("tovana.theme");
          else localStorage.setItem("tovana.theme", stored);
        }, c.stored);
        await page.reload();
        await page.waitForFunction(() => document.getElementById("status").textContent === "Ready");
        const seen = await page.evaluate(() => window.__themeAtBody);
        assert.deepEqual(seen, { classes: c.theme, scheme: c.theme }, JSON.stringify(c));
      }
      await page.evaluate(() => localStorage.removeItem("tovana.theme"));
    });

    await check("the page makes the plugin calls it is granted and no others", async () => {
      const result = await page.evaluate(async () => {
        const host = await window.tovanaHost.connect();
        const answer = (command, args) =>
          host.invoke(command, args).then((value) => ["ok", value], (error) => ["error", error]);
        const out = {
          version: await answer("app.version", {}),
          open: await answer("opener.open_url", { url: "https://tovana.dev/pricing" }),
          file: await answer("opener.open_url", { url: "file:///etc/passwd" }),
          update: await answer("updater.check", {}),
          exit: await answer("process.exit", { code: 0 }),
          devtools: await answer("webview.internal_toggle_devtools", {}),
        };
        host.close();
        return out;
      });
      assert.deepEqual(result, {
        version: ["ok", "1.0.21"],
        open: ["ok", null],
        file: ["error", "refused to open file:///etc/passwd: only mailto:, tel:, http:// and https:// addresses are opened"],
        update: ["error", "the updater is not available"],
        exit: ["error", "plugin command process.exit is not allowed in the window main"],
        devtools: ["error", "plugin command webview.internal_toggle_devtools is not allowed in the window main"],
      });
    });

    await check("the built-in script calls a command and receives channel messages", async () => {
      const result = await page.evaluate(async () => {
        const host = await window.tovanaHost.connect();
        const timing = await host.invoke("report_timing", { label: "first paint", detail: "1 ms" });
        const got = [];
        const done = new Promise((resolve) => {
          const channel = host.channel((message) => {
            got.push(message.n);
            if (got.length === 5) resolve();
          });
          host.invoke("test_publish", { onMessage: channel, count: 5 });
        });
        await done;
        let rejected = null;
        try {
          await host.invoke("no_such_command", {});
        } catch (e) {
          rejected = e;
        }
        host.close();
        return { timing, got, rejected };
      });
      assert.deepEqual(result, {
        timing: null,
        got: [0, 1, 2, 3, 4],
        rejected: "Command no_such_command not found",
      });
    });

    await check("the built-in page reports its window's frame after a resize", async () => {
      const before = reports.length;
      await page.setViewportSize({ width: 1000, height: 700 });
      await until(() => reports.length > before, "window report");
      const report = reports[reports.length - 1];
      const seen = await page.evaluate(() => ({
        width: window.outerWidth, height: window.outerHeight, x: window.screenX, y: window.screenY,
      }));
      assert.deepEqual(
        { width: report.width, height: report.height, x: report.x, y: report.y }, seen);
      assert.equal(typeof report.maximized, "boolean");
      assert.equal(report.fullscreen, false);
    });

    await check("transport.ts calls a command and receives channel messages", async () => {
      await page.addScriptTag({ type: "module", url: `/transport.js?token=${token}` });
      await page.waitForFunction(() => window.__transport !== undefined);
      const result = await page.evaluate(async () => {
        const transport = await window.__transport.connect();
        const timing = await transport.invoke("report_timing", { label: "a", detail: "b" });
        const raw = await transport.invoke("test_bytes", {});
        const bytes = { isArray: raw instanceof Uint8Array, values: Array.from(raw) };
        const got = [];
        await new Promise((resolve) => {
          const onMessage = transport.channel((message) => {
            got.push(message.n);
            if (got.length === 20) resolve();
          });
          transport.invoke("test_publish", { onMessage, count: 20 });
        });
        let rejected = null;
        try {
          await transport.invoke("report_timing", {});
        } catch (e) {
          rejected = e;
        }
        transport.close();
        return { timing, bytes, got, rejected };
      });
      assert.equal(result.timing, null);
      assert.deepEqual(result.bytes, { isArray: true, values: [0, 1, 255, 10] });
      assert.deepEqual(result.got, Array.from({ length: 20 }, (_, i) => i));
      assert.equal(
        result.rejected,
        "invalid args `label` for command `report_timing`: command report_timing missing required key label",
      );
    });

    await check("transport.ts reports the window's frame beside the built-in page", async () => {
      await page.evaluate(async () => {
        window.__reporting = await window.__transport.connect();
      });
      const before = reports.length;
      await page.setViewportSize({ width: 1100, height: 720 });
      await until(() => reports.length >= before + 2, "report from each connection");
      await page.evaluate(() => window.__reporting.close());
    });

    await check("a page opened without the token is refused", async () => {
      const response = await page.goto(url.replace(/\?token=.*$/, ""));
      assert.equal(response.status(), 403);
    });

    await check("the page raised no errors", async () => {
      assert.deepEqual(errors, []);
    });

    await check("a second launch serves on the first one's port, with its local storage", async () => {
      const state = path.join(profile, "config", ".window-state.json");
      const first = await startHost(["--window", state]);
      await page.goto(first.url);
      await page.evaluate(() => localStorage.setItem("tovana.theme", "dark"));
      await stopHost(first.child);
      const second = await startHost(["--window", state]);
      try {
        assert.equal(new URL(second.url).port, new URL(first.url).port);
        assert.notEqual(second.url, first.url);  // a new token
        await page.goto(second.url);
        assert.deepEqual(await page.evaluate(() => window.__themeAtBody),
                         { classes: "dark", scheme: "dark" });
      } finally {
        await stopHost(second.child);
      }
    });
  } finally {
    clearTimeout(timer);
    if (browser) await browser.close();
    child.removeAllListeners("exit");
    child.stdin.end();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAILED: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
