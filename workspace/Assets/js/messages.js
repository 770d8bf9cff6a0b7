// Failures in a person's words: the service's own sentences are shown as
// they are, while tool output (exit statuses, internal paths, FFmpeg's log)
// is replaced by a sentence for the task at hand, the full text kept for a
// bug report. Loaded by the page and by node's test runner.

export const UNREADABLE_MEDIA = 'This file is not a video, picture or sound that Kovira can read.';
export const EXPORT_FAILED = 'The video could not be made. Check that the media of every clip still plays, then try again.';
export const SPEECH_FAILED = 'The voice could not speak this text. Try another voice or a shorter text.';
export const COMBINE_FAILED = 'The narration clips could not be joined. Check that each of them still plays, then try again.';

const GENERIC = { import: UNREADABLE_MEDIA, export: EXPORT_FAILED, speech: SPEECH_FAILED, combine: COMBINE_FAILED };

/** Tool output rather than a sentence for a person. */
const TOOL_TEXT = /exit status|exited with|signal \d|[\\/][\w.-]+[\\/]|\[[\w,]+ @ ?0x|\bfailed: /i;

/** The sentence to show for a failed task, and the full text behind it ('' when they are the same). */
export function forPerson(task, text) {
  const full = String(text ?? '').trim();
  if (!full || TOOL_TEXT.test(full)) return { sentence: GENERIC[task] ?? EXPORT_FAILED, details: full };
  return { sentence: full, details: '' };
}
