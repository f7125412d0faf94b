import { beforeEach, describe, expect, it } from 'vitest';
import { createFakeChannel } from '../../platform/fake';
import { setTransport } from '../../platform/index';
import { useUpdaterStore } from './updater';

const reset = () =>
  useUpdaterStore.setState({ update: null, status: 'idle', message: null, progress: null, noticeDismissed: false });

beforeEach(reset);

describe('updater', () => {
  it('finds an update, or says the program is current, and reports failures', async () => {
    const fake = createFakeChannel({ 'plugin:updater|check': { version: '1.11.0' } });
    setTransport(fake);
    useUpdaterStore.setState({ noticeDismissed: true });
    await useUpdaterStore.getState().checkNow();
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'available', update: { version: '1.11.0' }, noticeDismissed: false });
    fake.handle('plugin:updater|check', null);
    await useUpdaterStore.getState().checkNow();
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'current', update: null });
    fake.fail('plugin:updater|check', 'offline');
    await useUpdaterStore.getState().checkNow();
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'error', message: 'offline' });
  });

  it('ignores a check while one runs', async () => {
    const fake = createFakeChannel();
    setTransport(fake);
    useUpdaterStore.setState({ status: 'checking' });
    await useUpdaterStore.getState().checkNow();
    expect(fake.callsOf('plugin:updater|check')).toHaveLength(0);
  });

  it.each([
    ['without a total length', null, 'Downloaded 3.5 MB', null],
    ['with a total length', 7340032, 'Downloading update…', 50],
  ])('shows the download %s', async (_, total, message, progress) => {
    const fake = createFakeChannel();
    const seen: { message: string | null; progress: number | null }[] = [];
    fake.handle('plugin:updater|download_and_install', (args: Record<string, unknown>) => {
      const name = args.onEvent as string;
      fake.emit(name, { event: 'Started', data: { contentLength: total } });
      fake.emit(name, { event: 'Progress', data: { chunkLength: 2097152 } });
      fake.emit(name, { event: 'Progress', data: { chunkLength: 1572864 } });
      const { message, progress } = useUpdaterStore.getState();
      seen.push({ message, progress });
      fake.emit(name, { event: 'Finished' });
      return null;
    });
    fake.handle('plugin:process|restart', null);
    setTransport(fake);
    useUpdaterStore.setState({ update: { version: '2.0.0' }, status: 'available' });
    await useUpdaterStore.getState().install();
    expect(seen).toEqual([{ message, progress }]);
    expect(useUpdaterStore.getState()).toMatchObject({ message: 'Restarting Orvik…', progress: 100, status: 'installing' });
    expect(fake.callsOf('plugin:process|restart')).toHaveLength(1);
  });

  it('turns a failed download into the error status and installs nothing without an update', async () => {
    const fake = createFakeChannel();
    fake.fail('plugin:updater|download_and_install', 'signature mismatch');
    setTransport(fake);
    await useUpdaterStore.getState().install();
    expect(fake.calls).toHaveLength(0);
    useUpdaterStore.setState({ update: { version: '2.0.0' }, status: 'available' });
    await useUpdaterStore.getState().install();
    expect(useUpdaterStore.getState()).toMatchObject({ status: 'error', message: 'signature mismatch' });
  });
});
