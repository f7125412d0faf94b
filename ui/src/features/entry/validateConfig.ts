import { useAppStore } from '../../stores/appStore';
import { type ConfigValues, useConfigStore } from '../../stores/configStore';

export interface ConfigProblem {
  field: string;
  message: string;
}

const URL_LABELS: ReadonlyArray<readonly [keyof ConfigValues, string]> = [
  ['lmStudioUrl', 'LM Studio URL'],
  ['paperlessUrl', 'Paperless URL'],
  ['searchEngineUrl', 'Search Engine URL'],
  ['obsidianUrl', 'Obsidian URL'],
  ['bookstackUrl', 'BookStack URL'],
  ['qdrantUrl', 'Qdrant URL'],
  ['outlineUrl', 'Outline URL'],
  ['joplinUrl', 'Joplin URL'],
  ['wikijsUrl', 'Wiki.js URL'],
  ['ghostUrl', 'Ghost URL'],
  ['karakeepUrl', 'Karakeep URL'],
];

const MAX_MODEL_CONTEXT = 1048576;
const MIN_SAFETY_MARGIN = 256;

function parsesAsUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

const wholeAndNonNegative = (value: unknown) => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

export function validateConfig(config: ConfigValues = useConfigStore.getState()): ConfigProblem[] {
  const problems: ConfigProblem[] = [];
  for (const [field, label] of URL_LABELS) {
    const value = config[field];
    if (typeof value === 'string' && value !== '' && !parsesAsUrl(value)) {
      problems.push({ field, message: `${label} is not a valid URL` });
    }
  }
  if (config.temperature < 0 || config.temperature > 2) {
    problems.push({ field: 'temperature', message: 'Temperature should be between 0 and 2' });
  }
  if (config.maxTokens < 1 || config.maxTokens > 128000) {
    problems.push({ field: 'maxTokens', message: 'Max tokens should be between 1 and 128,000' });
  }
  const { modelContextTokens: context, ragOutputReserveTokens: reserve, ragSafetyMarginTokens: margin } = config;
  const budgetBroken =
    ![context, reserve, margin, config.askContextChars].every(wholeAndNonNegative) ||
    context > MAX_MODEL_CONTEXT ||
    margin < MIN_SAFETY_MARGIN ||
    reserve < 1 ||
    reserve + margin >= context;
  if (budgetBroken) {
    problems.push({
      field: 'modelContextTokens',
      message:
        'Set a finite model context up to 1,048,576 tokens with room for reserved output and a safety margin of at least 256 tokens',
    });
  }
  if (config.syncIntervalHours < 0.25) {
    problems.push({ field: 'syncIntervalHours', message: 'Sync interval should be at least 15 minutes' });
  }
  return problems;
}

export function showConfigWarnings(): void {
  const problems = validateConfig();
  if (problems.length === 0) return;
  useAppStore.getState().showToast(`Config: ${problems.map((problem) => problem.message).join('; ')}`, 'warning');
}
