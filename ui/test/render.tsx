import type { ReactElement } from "react";
import { act, render } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { createTexts, type Language } from "../src/i18n";

export async function renderIn(language: Language, element: ReactElement) {
  const texts = await createTexts(language);
  const view = render(<I18nextProvider i18n={texts}>{element}</I18nextProvider>);
  // Let the calls that settle at once (subscription, version) land.
  await act(async () => {});
  return view;
}
