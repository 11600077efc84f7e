// The page's two text tables. English keys that depend on a number come in
// "_one" and "_other" forms; Japanese has no plural forms and keeps the bare key.

export const en = {
  installer: {
    scanning: {
      title: "Looking for MetaTrader 5",
      description: "Checking which terminals are installed on this PC.",
    },
    scanFailed: {
      title: "Could not search for MetaTrader 5",
    },
    empty: {
      title: "MetaTrader 5 not found",
      description: "MetaTrader 5 does not seem to be installed on this PC, or it has never been started.",
      steps: {
        install: "Install MetaTrader 5",
        login: "Start it once and log in to your trading account",
        rescan: "Search again with the button below",
      },
    },
    retryScan: "Search again",
    found: {
      title_one: "Found {{count}} terminal",
      title_other: "Found {{count}} terminals",
      descriptionSingle: "Tavrin.ex5 will be copied into its MQL5/Experts folder.",
      descriptionEach: "Tavrin.ex5 will be copied into every MQL5/Experts folder.",
    },
    install: "Install",
    installing: "Installing...",
    rescan: "Search again",
    done: {
      title_one: "Installed into {{count}} terminal",
      title_other: "Installed into {{count}} terminals",
      description_one: "{{count}} more step and your trades will be recorded automatically.",
      description_other: "{{count}} more steps and your trades will be recorded automatically.",
      note: "You can close this window. Tavrin stays in the tray and keeps the EA up to date.",
    },
    error: {
      writeFailed_one: "Could not write to {{count}} folder. Quit MetaTrader 5, then try again.",
      writeFailed_other: "Could not write to {{count}} folders. Quit MetaTrader 5, then try again.",
    },
  },
  nextSteps: {
    restart: "Restart MetaTrader 5",
    webRequest:
      'Open Tools \u2192 Options \u2192 Expert Advisors, tick "Allow WebRequest for listed URL", and add {{url}}',
    dragToChart: "Drag Tavrin from Navigator \u2192 Expert Advisors onto any chart",
    allowAlgoTrading: 'Tick "Allow Algo Trading" in the dialog that opens',
    connectionKey:
      'Paste the connection key issued on your Tavrin account page into "ConnectionKey" and press OK',
  },
  appUpdate: {
    title: "Version {{version}} is available",
    description: "Updating restarts Tavrin. You can leave MetaTrader 5 running.",
    install: "Update now",
    installing: "Updating...",
  },
  footer: {
    note: "Tavrin stays in the tray after you close this window and keeps the EA up to date.",
    upToDate: "The EA is up to date",
    check: "Check for EA updates",
    checking: "Checking...",
  },
  error: {
    unknown: "Could not identify the cause. Try again, and restart Tavrin if it keeps failing.",
  },
};

export const ja = {
  installer: {
    scanning: {
      title: "MT5 を探しています",
      description: "インストール済みのターミナルを調べています。",
    },
    scanFailed: {
      title: "MT5 を探せませんでした",
    },
    empty: {
      title: "MT5 が見つかりません",
      description: "このパソコンに MetaTrader 5 が入っていないか、一度も起動していないようです。",
      steps: {
        install: "MetaTrader 5 をインストールする",
        login: "一度起動して、口座にログインする",
        rescan: "下のボタンでもう一度探す",
      },
    },
    retryScan: "もう一度探す",
    found: {
      title: "{{count}} 件のターミナルが見つかりました",
      descriptionSingle: "MQL5/Experts に Tavrin.ex5 を入れます。",
      descriptionEach: "それぞれの MQL5/Experts に Tavrin.ex5 を入れます。",
    },
    install: "インストールする",
    installing: "インストール中...",
    rescan: "探し直す",
    done: {
      title: "{{count}} 件のターミナルに入りました",
      description: "あと {{count}} 手順で、取引が自動で記録されるようになります。",
      note: "このウィンドウは閉じて構いません。常駐して EA を自動で最新に保ちます。",
    },
    error: {
      writeFailed: "{{count}} 件のフォルダに書き込めませんでした。MT5 を終了してからやり直してください。",
    },
  },
  nextSteps: {
    restart: "MT5 を再起動する",
    webRequest:
      "ツール \u2192 オプション \u2192 エキスパートアドバイザ で「WebRequest を許可する URL リスト」にチェックを入れ、{{url}} を追加する",
    dragToChart: "ナビゲータ \u2192 エキスパートアドバイザ の Tavrin を、どれかのチャートにドラッグする",
    allowAlgoTrading: "「アルゴリズム取引を許可」にチェックを入れる",
    connectionKey: "Tavrin の口座の画面で発行した接続キーを「ConnectionKey」に貼り付けて OK を押す",
  },
  appUpdate: {
    title: "新しいバージョン {{version}} があります",
    description: "更新するとアプリが再起動します。MT5 はそのままで大丈夫です。",
    install: "更新する",
    installing: "更新中...",
  },
  footer: {
    note: "閉じても常駐して、EA を自動で最新に保ちます",
    upToDate: "EA は最新です",
    check: "EA の更新を確認",
    checking: "確認中...",
  },
  error: {
    unknown: "原因を特定できませんでした",
  },
};
