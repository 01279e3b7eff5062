// The Devices page's restart buttons in a console built with restarts switched on, against the
// fake organization server: a restart and a restart in safe mode are asked first, the computer
// goes away and comes back, and the notice follows it; a dismissed question restarts nothing;
// a computer reached only while its person is signed in offers no restart. Screenshots go to
// out/screenshots/console/restart/.
import { adminSetup, confirmNext } from './admin-setup.mjs';
import { assert, runCases } from './lib.mjs';

const { shots, server, t, base, shot, organization, signIn, browser, stop } = await adminSetup('restart');

const cases = {
  async 'restart: asked first, away and back; safe mode; none for a signed-in-only computer'(page) {
    const org = await organization('rst@example.com');
    await server.control('devices', {
      organizationId: org,
      devices: [{ name: 'Shop-PC', online: true }, { name: 'Home-PC', online: true, reach: 'signed_in' }],
    });
    await signIn(page, 'rst@example.com');
    await page.goto(`${base}/devices`);
    const shop = page.locator('tr[data-device="Shop-PC"]');
    await shop.waitFor();
    assert(await page.locator('tr[data-device="Home-PC"]').getByRole('button', { name: t('restart.button') }).count() === 0,
      'a computer reached only while signed in offers no restart');

    let asked = confirmNext(page, t('restart.confirm', { name: 'Shop-PC' }), false);
    await shop.getByRole('button', { name: t('restart.button'), exact: true }).click();
    assert(await asked === t('restart.confirm', { name: 'Shop-PC' }), 'the restart is asked first');
    assert(await page.getByText(t('restart.asking', { name: 'Shop-PC' })).count() === 0, 'a dismissed question asks nothing');

    asked = confirmNext(page, t('restart.confirm', { name: 'Shop-PC' }));
    await shop.getByRole('button', { name: t('restart.button'), exact: true }).click();
    await asked;
    await page.getByText(t('restart.restartingDevice', { name: 'Shop-PC' })).waitFor();
    assert(await shop.getByRole('button', { name: t('restart.safeButton') }).isDisabled(), 'no second restart while one runs');
    await shot(page, 'restarting');
    await page.getByText(t('restart.back', { name: 'Shop-PC' })).waitFor({ timeout: 20_000 });
    await shop.getByText(t('devices.online')).waitFor();

    asked = confirmNext(page, t('restart.confirmSafe', { name: 'Shop-PC' }));
    await shop.getByRole('button', { name: t('restart.safeButton') }).click();
    assert(await asked === t('restart.confirmSafe', { name: 'Shop-PC' }), 'safe mode is asked with its own question');
    await page.getByText(t('restart.back', { name: 'Shop-PC' })).waitFor({ timeout: 20_000 });
    const { requests } = await server.control('restartRequests', {});
    assert(JSON.stringify(requests) === '[false,true]', `the requests' safe mode: ${JSON.stringify(requests)}`);
    await shot(page, 'back');
  },
};

const started = Date.now();
const { total, failed } = await runCases(browser, cases, shots, () => server.control('reset', {}));
await stop();
console.log(`console restart: ${total - failed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
