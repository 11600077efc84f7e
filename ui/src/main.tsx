import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { App } from "./App";
import { createTexts, resolveLanguage } from "./i18n";

// Nothing is drawn until the language is settled, so no text ever flips.
async function start() {
  const language = await resolveLanguage();
  const texts = await createTexts(language);
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <I18nextProvider i18n={texts}>
        <App />
      </I18nextProvider>
    </StrictMode>,
  );
}

void start();
