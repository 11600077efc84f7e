import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { app_version, invoke, listen } from "./bridge";
import { ActionButton } from "./components/action-button";
import { errorText } from "./error-text";

export function useAppUpdate() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const subscription = listen<string>("app-update-available", ({ payload }) => setVersion(payload));
    // A failed subscription leaves the banner hidden; nothing to report or end.
    subscription.catch(() => {});
    return () => {
      subscription.then((end) => end()).catch(() => {});
    };
  }, []);

  const install = useCallback(async () => {
    setInstalling(true);
    setError(null);
    try {
      // A newer release ends the process; an answer means there was none, and
      // the banner stays in its installing state until the page is reloaded.
      await invoke("install_app_update");
    } catch (reason) {
      setError(errorText(reason, t("error.unknown")));
      setInstalling(false);
    }
  }, [t]);

  return { version, installing, error, install };
}

export function UpdateBanner() {
  const { t } = useTranslation();
  const { version, installing, error, install } = useAppUpdate();
  if (!version) return null;
  return (
    <div className="border-line bg-wash flex items-center gap-3 border px-3 py-2">
      <div className="grow">
        <p className="text-sm font-medium">{t("appUpdate.title", { version })}</p>
        <p className="text-muted-foreground text-xs">{error ?? t("appUpdate.description")}</p>
      </div>
      <ActionButton size="sm" disabled={installing} onClick={install}>
        {installing ? t("appUpdate.installing") : t("appUpdate.install")}
      </ActionButton>
    </div>
  );
}

export function AppFooter() {
  const { t } = useTranslation();
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    app_version().then(
      (answer) => setAppVersion(typeof answer === "string" ? answer : null),
      () => {},
    );
  }, []);

  const check = async () => {
    setChecking(true);
    setMessage(null);
    try {
      await invoke("force_check_update");
      setMessage(t("footer.upToDate"));
    } catch (reason) {
      setMessage(errorText(reason, t("error.unknown")));
    }
    setChecking(false);
  };

  return (
    <footer className="border-line text-muted-foreground flex items-center gap-2 border-t pt-3 text-xs">
      <span className="grow">{message ?? t("footer.note")}</span>
      <ActionButton variant="ghost" size="xs" disabled={checking} onClick={check}>
        {checking ? t("footer.checking") : t("footer.check")}
      </ActionButton>
      {appVersion ? <span className="font-mono">v{appVersion}</span> : null}
    </footer>
  );
}
