import { createInstance, type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { invoke } from "./bridge";
import { en, ja } from "./texts";

export const supportedLanguages = ["en", "ja"] as const;
export type Language = (typeof supportedLanguages)[number];

export function normalizeLanguage(tag: string | null | undefined): Language {
  if (tag == null) return "en";
  const primary = tag.split(/[-_]/)[0].toLowerCase();
  return (supportedLanguages as readonly string[]).includes(primary) ? (primary as Language) : "en";
}

// The back end decides, so page, tray and notifications agree; the browser's
// language is only the fallback when the shell refuses or answers nonsense.
export async function resolveLanguage(): Promise<Language> {
  try {
    const answer = await invoke<unknown>("app_language");
    if (answer == null) return "en";
    if (typeof answer === "string") return normalizeLanguage(answer);
  } catch {
    // fall through to the browser's language
  }
  return normalizeLanguage(navigator.language);
}

export async function createTexts(language: Language): Promise<i18n> {
  const texts = createInstance();
  texts.use(initReactI18next);
  await texts.init({
    resources: { en: { translation: en }, ja: { translation: ja } },
    lng: language,
    fallbackLng: "en",
    // React escapes when it draws.
    interpolation: { escapeValue: false },
  });
  return texts;
}
