const shownTail = 8;

export function shortFolderName(path: string): string {
  const pieces = path.split(/[\\/]/).filter((piece) => piece !== "");
  const name = pieces.length > 0 ? pieces[pieces.length - 1] : path;
  return name.length > shownTail ? `\u2026${name.slice(-shownTail)}` : name;
}
