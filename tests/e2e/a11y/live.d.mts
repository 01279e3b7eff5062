// Types of live.mjs for the console's TypeScript tests.
export function watchLive(doc: Document): { said: string[]; stop(): void };
export const LIVE_WATCH: string;
