import { create } from 'zustand';
import { errorText } from '../../platform/index';
import { type AvailableUpdate, shellProcess, shellUpdater } from '../../platform/shell';

export type UpdaterStatus = 'idle' | 'checking' | 'available' | 'current' | 'installing' | 'error';

export interface UpdaterState {
  update: AvailableUpdate | null;
  status: UpdaterStatus;
  message: string | null;
  progress: number | null;
  noticeDismissed: boolean;
  checkNow(): Promise<void>;
  install(): Promise<void>;
}

const BYTES_PER_MB = 1048576;

export const useUpdaterStore = create<UpdaterState>()((set, get) => ({
  update: null,
  status: 'idle',
  message: null,
  progress: null,
  noticeDismissed: false,

  async checkNow() {
    const { status } = get();
    if (status === 'checking' || status === 'installing') return;
    set({ status: 'checking', message: null });
    try {
      const update = await shellUpdater.check();
      set({ update: update ?? null, status: update ? 'available' : 'current', noticeDismissed: false });
    } catch (error) {
      set({ status: 'error', message: errorText(error) });
    }
  },

  async install() {
    const { update, status } = get();
    if (!update || status === 'installing') return;
    set({ status: 'installing', progress: null, message: 'Downloading update…' });
    let total = 0;
    let downloaded = 0;
    try {
      await shellUpdater.downloadAndInstall((progress) => {
        switch (progress.event) {
          case 'Started':
            total = progress.data?.contentLength ?? 0;
            break;
          case 'Progress':
            downloaded += progress.data.chunkLength;
            if (total > 0) {
              set({ progress: Math.min(100, Math.round((downloaded / total) * 100)), message: 'Downloading update…' });
            } else {
              set({ progress: null, message: `Downloaded ${(downloaded / BYTES_PER_MB).toFixed(1)} MB` });
            }
            break;
          case 'Finished':
            set({ progress: 100, message: 'Installing update…' });
            break;
        }
      });
      set({ message: 'Restarting Orvik…' });
      await shellProcess.restart();
    } catch (error) {
      set({ status: 'error', message: errorText(error) });
    }
  },
}));
