// The web UI as the real window's engine draws it: the switches' knobs move when a switch turns on
// and off, the text fields' icons sit centred beside the text, and no screen throws. Runs the
// whole system of tests/system (provider, daemon, harness) so that every switch really toggles;
// after a restart while connected the home screen shows the tunnel up.
// With KORVO_SCREENSHOTS=DIR it also leaves a picture of each screen, light and dark, in DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  CONNECTION, KILL_SWITCH, click, pickCity, screenshot, systemSkip, type, waitAttribute, waitText, withSystem,
} from '../system/lib/app.mjs';
import { until } from '../system/lib/world.mjs';

const skip = systemSkip();
const USER = { username: 'grace', password: 'pale blue dot', device_limit: 3 };
const SHOTS = process.env.KORVO_SCREENSHOTS;

// Where a switch's knob sits: its left edge from the switch's left edge, in CSS pixels.
function knobOffset(app, selector) {
  return app.evaluate(`(() => {
    const s = document.querySelector(${JSON.stringify(selector)});
    const k = s?.querySelector('span');
    return k ? Math.round(k.getBoundingClientRect().left - s.getBoundingClientRect().left) : null;
  })()`);
}

async function waitKnob(app, selector, offset) {
  let last;
  await until(async () => (last = await knobOffset(app, selector)) === offset, `the knob of ${selector} at ${offset} px`)
    .catch((e) => {
      throw new Error(`${e.message}; it stays at ${last} px`);
    });
}

// Toggles a switch and sees its knob travel across (a 44 px track, a 20 px knob 2 px from the edge).
async function toggleAndSeeKnob(app, selector, on) {
  await waitAttribute(app, selector, 'aria-disabled', 'false');
  await waitKnob(app, selector, on ? 2 : 22);
  await click(app, selector);
  await waitAttribute(app, selector, 'aria-checked', String(on));
  await waitKnob(app, selector, on ? 22 : 2);
}

// Vertical distance between the centres of a field's leading icon and of its input box.
function iconOffCentre(app, label) {
  return app.evaluate(`(() => {
    const input = document.querySelector('input[aria-label=${JSON.stringify(label)}]');
    const icon = input.parentElement.querySelector('span');
    const centre = (r) => r.top + r.height / 2;
    return Math.abs(centre(icon.getBoundingClientRect()) - centre(input.getBoundingClientRect()));
  })()`);
}

test('switch knobs move, field icons are centred and no screen throws in the real window', { skip, timeout: 600_000 }, async () => {
  await withSystem({ tag: 'ap', accounts: [USER] }, async ({ launch }) => {
    const app = await launch();
    const client = await app.cdp();
    const thrown = [];
    client.on('Runtime.exceptionThrown', ({ exceptionDetails: d }) => thrown.push(d.exception?.description ?? d.text));
    await client.Runtime.enable();

    // Pictures of what the window shows, in the light scheme and the dark one.
    if (SHOTS) mkdirSync(SHOTS, { recursive: true });
    const shots = async (name) => {
      if (!SHOTS) return;
      for (const scheme of ['light', 'dark']) {
        await client.Emulation.setEmulatedMedia({ features: [{ name: 'prefers-color-scheme', value: scheme }] });
        await screenshot(app, join(SHOTS, `${name}-${scheme}.png`));
      }
      await client.Emulation.setEmulatedMedia({ features: [] });
    };

    await waitText(app, 'We worked hard to limit');
    await shots('01-welcome');
    await click(app, 'button', 'I understand');
    await type(app, 'Username', USER.username);
    await type(app, 'Password', USER.password);
    for (const field of ['Username', 'Password']) {
      assert.ok((await iconOffCentre(app, field)) <= 1, `the ${field} icon is not centred on its field`);
    }
    await shots('02-sign-in');
    await click(app, 'button', 'Sign in');
    await waitText(app, 'Nothing selected');
    await waitText(app, 'Sweden');
    await shots('03-home-nothing-selected');

    // The connection switch: on through a city, off by a click, on again by a click.
    await waitKnob(app, CONNECTION, 2);
    await pickCity(app, 'Sweden', 'Stockholm');
    await waitText(app, 'Connected to');
    await waitAttribute(app, CONNECTION, 'aria-checked', 'true');
    await waitKnob(app, CONNECTION, 22);
    await waitAttribute(app, CONNECTION, 'aria-disabled', 'false');
    await shots('04-home-connected');
    await toggleAndSeeKnob(app, CONNECTION, false);
    await waitText(app, 'Disconnected from');
    await waitAttribute(app, CONNECTION, 'aria-disabled', 'false');
    await shots('05-home-disconnected');
    await toggleAndSeeKnob(app, CONNECTION, true);
    await waitText(app, 'Connected to');

    // The kill switch in the menu, on and off again.
    await click(app, '[aria-label="Menu"]');
    await waitText(app, 'Enforce VPN usage');
    await toggleAndSeeKnob(app, KILL_SWITCH, true);
    await shots('06-menu-kill-switch-on');
    await toggleAndSeeKnob(app, KILL_SWITCH, false);

    await click(app, '[role=button][aria-label="WireGuard Settings"]');
    await waitText(app, 'Endpoint Port');
    await shots('07-wireguard-settings');

    assert.deepEqual(thrown, [], 'uncaught exceptions in the page');

    // Quit while connected and start again: the window took the focus before the page listened
    // for it, and the home screen still shows the tunnel up.
    assert.deepEqual(await app.quit(), { code: 0, signal: null });
    const again = await launch({ home: app.home });
    await waitText(again, 'Connected to');
    await waitAttribute(again, CONNECTION, 'aria-checked', 'true');
    await waitKnob(again, CONNECTION, 22);
  });
});
