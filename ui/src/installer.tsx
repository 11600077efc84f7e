import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "./bridge";
import { ActionButton } from "./components/action-button";
import { Spinner } from "./components/spinner";
import { nextStepCount, tradingServiceUrl } from "./constants";
import { errorText } from "./error-text";
import { shortFolderName } from "./short-folder-name";

export type ScanState = "scanning" | "found" | "empty" | "failed";
export type InstallState = "idle" | "installing" | "done" | "failed";

interface ScanResult {
  count: number;
  paths: string[];
}

interface InstallResult {
  success: number;
  fail: number;
}

export function useScan() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<ScanState>("scanning");
  const [paths, setPaths] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);

  const rescan = useCallback(async () => {
    setStatus("scanning");
    setError(null);
    try {
      const result = await invoke<ScanResult>("scan_mt5_paths");
      setPaths(result.paths);
      setStatus(result.count === 0 ? "empty" : "found");
    } catch (reason) {
      setError(errorText(reason, t("error.unknown")));
      setStatus("failed");
    }
  }, [t]);

  useEffect(() => {
    void rescan();
    // Once per mount: the page never rescans by itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { status, paths, error, rescan };
}

export function useInstall(targetPaths: string[]) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<InstallState>("idle");
  const [error, setError] = useState<string | null>(null);
  const [installedCount, setInstalledCount] = useState(0);
  const latestPaths = useRef(targetPaths);
  latestPaths.current = targetPaths;

  const install = useCallback(async () => {
    setStatus("installing");
    setError(null);
    try {
      const result = await invoke<InstallResult>("install_ex5", { targetPaths: latestPaths.current });
      if (result.fail > 0) {
        setError(t("installer.error.writeFailed", { count: result.fail }));
        setStatus("failed");
      } else {
        setInstalledCount(result.success);
        setStatus("done");
      }
    } catch (reason) {
      setError(errorText(reason, t("error.unknown")));
      setStatus("failed");
    }
  }, [t]);

  return { status, error, installedCount, install };
}

export function Section({
  title,
  description,
  children,
}: {
  title: string;
  description?: string | null;
  children?: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-1">
        <h1 className="text-lg font-semibold">{title}</h1>
        {description ? <p className="text-muted-foreground text-sm">{description}</p> : null}
      </div>
      {children}
    </div>
  );
}

export function PathList({ paths }: { paths: string[] }) {
  return (
    <ul className="divide-line border-line divide-y border">
      {paths.map((path, index) => (
        <li key={`${index}:${path}`} className="flex flex-col gap-0.5 px-3 py-2">
          <span className="font-mono text-sm font-semibold">{shortFolderName(path)}</span>
          <span className="text-muted-foreground truncate font-mono text-xs" title={path}>
            {path}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function NextStepsList() {
  const { t } = useTranslation();
  const steps = [
    t("nextSteps.restart"),
    t("nextSteps.webRequest", { url: tradingServiceUrl }),
    t("nextSteps.dragToChart"),
    t("nextSteps.allowAlgoTrading"),
    t("nextSteps.connectionKey"),
  ];
  return (
    <ol className="flex flex-col gap-2">
      {steps.map((text, index) => (
        <li key={index} className="flex gap-2.5 text-sm">
          <span className="text-muted-foreground w-4 shrink-0 text-right font-mono text-xs leading-5">
            {index + 1}
          </span>
          <span className="leading-5">{text}</span>
        </li>
      ))}
    </ol>
  );
}

// Once the first scan's view (found or empty) is drawn in the page's own
// fonts, the document says so: start-up measurements wait for this mark.
export function useRenderedMark(settled: boolean) {
  useEffect(() => {
    if (!settled || document.documentElement.dataset.rendered) return;
    const fontsReady = document.fonts?.ready ?? Promise.resolve();
    void fontsReady.then(() => {
      const nextFrame = window.requestAnimationFrame ?? ((draw: () => void) => setTimeout(draw, 0));
      nextFrame(() => {
        document.documentElement.dataset.rendered = "1";
        console.info("rendered");
      });
    });
  }, [settled]);
}

export function InstallerView() {
  const { t } = useTranslation();
  const scan = useScan();
  const installation = useInstall(scan.paths);
  useRenderedMark(scan.status === "found" || scan.status === "empty");

  if (installation.status === "done") {
    return (
      <Section
        title={t("installer.done.title", { count: installation.installedCount })}
        description={t("installer.done.description", { count: nextStepCount })}
      >
        <NextStepsList />
        <p className="text-muted-foreground text-xs">{t("installer.done.note")}</p>
      </Section>
    );
  }

  if (scan.status === "scanning") {
    return (
      <Section title={t("installer.scanning.title")} description={t("installer.scanning.description")}>
        <div>
          <Spinner />
        </div>
      </Section>
    );
  }

  if (scan.status === "failed") {
    return (
      <Section title={t("installer.scanFailed.title")} description={scan.error}>
        <ActionButton variant="outline" className="self-start" onClick={scan.rescan}>
          {t("installer.retryScan")}
        </ActionButton>
      </Section>
    );
  }

  if (scan.status === "empty") {
    return (
      <Section title={t("installer.empty.title")} description={t("installer.empty.description")}>
        <ol className="text-muted-foreground flex list-inside list-decimal flex-col gap-1 text-sm">
          <li>{t("installer.empty.steps.install")}</li>
          <li>{t("installer.empty.steps.login")}</li>
          <li>{t("installer.empty.steps.rescan")}</li>
        </ol>
        <ActionButton variant="outline" className="self-start" onClick={scan.rescan}>
          {t("installer.retryScan")}
        </ActionButton>
      </Section>
    );
  }

  const installing = installation.status === "installing";
  return (
    <Section
      title={t("installer.found.title", { count: scan.paths.length })}
      description={t(scan.paths.length > 1 ? "installer.found.descriptionEach" : "installer.found.descriptionSingle")}
    >
      <PathList paths={scan.paths} />
      {installation.error ? <p className="text-destructive text-sm">{installation.error}</p> : null}
      <div className="flex items-center gap-2">
        <ActionButton disabled={installing} onClick={installation.install}>
          {installing ? t("installer.installing") : t("installer.install")}
        </ActionButton>
        <ActionButton variant="ghost" size="sm" disabled={installing} onClick={scan.rescan}>
          {t("installer.rescan")}
        </ActionButton>
      </div>
    </Section>
  );
}
