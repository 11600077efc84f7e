import { InstallerView } from "./installer";
import { AppFooter, UpdateBanner } from "./update";
import wordMark from "./assets/wordmark.svg";

export function App() {
  return (
    <div className="flex h-full flex-col gap-4 p-5 select-none">
      <header className="flex items-center justify-between">
        <img src={wordMark} alt="Tavrin" className="h-5" />
      </header>
      <UpdateBanner />
      <main className="grow">
        <InstallerView />
      </main>
      <AppFooter />
    </div>
  );
}
