// The Installer's page: welcome, progress, problem and done screens, driven by the native run
// through OnMessage(name, value) and answering it through SendMessage(name, ...).
(function () {
  'use strict';

  // The texts the page shows, by key (the HTML's data-text names them), in English. The build
  // takes them from here (_ and _n) into the catalogues' template; the Installer hands the chosen
  // language's catalogue to the page as ToviLocale (locale.js), keyed by this English.
  function _(english) { return english; }
  function _n(one, other) { return { one: one, other: other }; }

  var TEXTS = {
    windowTitle: _('Tovi Installer'),
    staging: _('STAGING \u2014 vendor test services'),
    welcomeTitle: _('Install Tovi'),
    welcomeBody: _('Tovi protects this computer from malware and keeps its protection up to date.'),
    welcomePoint1: _('Checks files as they arrive and blocks known threats.'),
    welcomePoint2: _('Downloads the latest protection updates first.'),
    welcomePoint3: _('Takes a few minutes.'),
    welcomeNote: _('You will be asked for administrator permission.'),
    install: _('Install'),
    waitingForPermission: _('Waiting for permission\u2026'),
    preparing: _('Getting ready\u2026'),
    phaseDefinitions: _('Downloading protection updates'),
    phaseDownload: _('Downloading Tovi'),
    phaseInstall: _('Installing'),
    stopping: _('Stopping\u2026'),
    stepDefinitions: _('Protection updates'),
    stepDownload: _('Tovi'),
    stepInstall: _('Installation'),
    // xgettext:python-brace-format
    valueText: _('{percent} \u2014 {phase}'),
    estimating: _('Estimating time left\u2026'),
    fewSecondsLeft: _('A few seconds left'),
    // xgettext:python-brace-format
    secondsLeft: _n('About {n} second left', 'About {n} seconds left'),
    minuteLeft: _('About a minute left'),
    // xgettext:python-brace-format
    minutesLeft: _n('About {n} minute left', 'About {n} minutes left'),
    cancel: _('Cancel'),
    keepGoing: _('Continue'),
    confirmDownloadTitle: _('Stop the download?'),
    confirmDownloadBody: _('Nothing has been installed yet. You can start again at any time.'),
    confirmDownloadYes: _('Stop the download'),
    confirmInstallTitle: _('Stop the installation?'),
    confirmInstallBody: _('Tovi will be left incomplete and will not protect this computer.'),
    confirmInstallYes: _('Stop the installation'),
    cancelledTitle: _('Download stopped'),
    cancelledBody: _('Tovi was not installed. You can try again whenever you are ready.'),
    downloadErrorTitle: _('Tovi could not be downloaded'),
    downloadErrorBody: _('Something went wrong during the download. Try again.'),
    causeOffline: _('There is no connection to the internet, or the server\u2019s name cannot be found. Check the connection, then try again.'),
    causeUnreachable: _('The download server could not be reached. Check the connection and any firewall, then try again.'),
    // xgettext:python-brace-format
    causeRefused: _('The download server refused the request (error {status}). Try again later, or get a new copy of the installer.'),
    // xgettext:python-brace-format
    causeFailing: _('The download server has a problem (error {status}). Try again later.'),
    causeSecure: _('A secure connection to the download server could not be made. Check the computer\u2019s date and time, and whether the network inspects secure connections.'),
    causeProxy: _('The proxy server set for this computer cannot be reached. Check the proxy settings, then try again.'),
    causeProxyauth: _('The proxy server asks for a user name and password, and none are set for it. Add them to the proxy settings, or ask the person who manages the network.'),
    causeProxyrefused: _('The proxy server did not accept the user name and password set for it. Check them in the proxy settings, or ask the person who manages the network.'),
    causeStopped: _('The download server stopped sending. Try again: the download continues where it stopped.'),
    causeDiskfull: _('There is not enough free disk space. Free some space, then try again.'),
    causeDamaged: _('The download did not arrive intact, so it was discarded. Try again.'),
    details: _('Details'),
    // xgettext:python-brace-format
    logAt: _('The installer\u2019s log: {path}'),
    // xgettext:python-brace-format
    stalled: _n('The server has not answered for {n} second. Still waiting\u2026',
                'The server has not answered for {n} seconds. Still waiting\u2026'),
    stallStop: _('Stop the download'),
    errorTitle: _('Tovi cannot be installed'),
    authorizationTitle: _('Permission needed'),
    authorizationBody: _('Installing Tovi needs administrator permission, which was not given.'),
    authorizationDetail: _('Try again and allow the request, or ask the person who manages this computer.'),
    incompleteTitle: _('The installation is incomplete'),
    incompleteBody: _('Some parts of Tovi are missing. Close the installer and run it again later.'),
    refusedTitle: _('Tovi was not installed'),
    refusedBody: _('A part of Tovi was changed on this computer after it was downloaded, so it ' +
      'was not installed. Run the installer again; if this happens again, another program may ' +
      'be changing files on this computer.'),
    refusedReleaseBody: _('This copy of Tovi is not a release this computer may install (older ' +
      'than the one it has, or parts of two releases), so it was not installed. Get the ' +
      'installer again from the Tovi website.'),
    installStoppedTitle: _('Installation stopped'),
    installStoppedBody: _('Tovi was not completely installed and does not protect this computer yet.'),
    tryAgain: _('Try again'),
    close: _('Close'),
    doneTitle: _('Tovi is installed'),
    doneBody: _('This computer is now protected.'),
    kextTitle: _('One more step'),
    kextBody: _('Allow Tovi\u2019s scanner in the security settings so that it can check files as they arrive.'),
    kextButton: _('Open security settings'),
    extensionsTitle: _('Protect your browsing'),
    extensionsBody: _('Add Tovi Web Protection to your browser.'),
    extensionChrome: _('Add to Chrome'),
    extensionChromium: _('Add to Chromium'),
    extensionFirefox: _('Add to Firefox'),
    extensionSafari: _('Add to Safari'),
    openTovi: _('Open Tovi'),
    opening: _('Opening Tovi\u2026'),
    // xgettext:python-brace-format
    announceProblem: _('{title}. {text}'),
    // What the pre-install checks report ("error"): the Installer's own words, shown translated.
    precheckSpace: _('Not enough space on your drive'),
    precheckInstalled: _('Application already installed')
  };

  // The chosen language (locale.js); English, the texts as written, without it.
  var LOCALE = window.ToviLocale && typeof window.ToviLocale === 'object' ? window.ToviLocale :
    { tag: 'en', dir: 'ltr', pluralCount: 2, pluralRule: 'n != 1', messages: {} };
  var numbers = makeFormat({});
  var percents = makeFormat({ style: 'percent', maximumFractionDigits: 0 });

  function makeFormat(options) {
    try {
      return new Intl.NumberFormat(LOCALE.tag, options);
    } catch (error) {
      return new Intl.NumberFormat('en', options);
    }
  }

  // The plural form a gettext rule gives for n: the same small C grammar the catalogues use,
  // read here rather than evaluated as code.
  function pluralForm(rule, n) {
    var tokens = String(rule).match(/\s*(\d+|n|&&|\|\||==|!=|<=|>=|[<>!?:()%*\/+-])/g);
    if (!tokens || tokens.join('').replace(/\s/g, '') !== String(rule).replace(/\s/g, '')) {
      return n === 1 ? 0 : 1;
    }
    tokens = tokens.map(function (token) { return token.trim(); });
    var at = 0;
    function peek() { return tokens[at]; }
    function take(token) {
      if (tokens[at] !== token) return false;
      at += 1;
      return true;
    }
    function unary() {
      if (take('!')) return unary() ? 0 : 1;
      if (take('(')) {
        var inner = conditional();
        take(')');
        return inner;
      }
      var token = tokens[at++];
      return token === 'n' ? n : Number(token);
    }
    function binary(level) {
      var levels = [['||'], ['&&'], ['==', '!='], ['<', '>', '<=', '>='], ['+', '-'],
                    ['*', '/', '%']];
      if (level === levels.length) return unary();
      var value = binary(level + 1);
      while (levels[level].indexOf(peek()) >= 0) {
        var op = tokens[at++];
        var right = binary(level + 1);
        value = {
          '||': +(value || right), '&&': +(value && right), '==': +(value === right),
          '!=': +(value !== right), '<': +(value < right), '>': +(value > right),
          '<=': +(value <= right), '>=': +(value >= right), '+': value + right,
          '-': value - right, '*': value * right, '/': Math.floor(value / right),
          '%': value % right
        }[op];
      }
      return value;
    }
    function conditional() {
      var condition = binary(0);
      if (!take('?')) return condition;
      var yes = conditional();
      take(':');
      var no = conditional();
      return condition ? yes : no;
    }
    var form = conditional();
    return typeof form === 'number' && isFinite(form) ? form : (n === 1 ? 0 : 1);
  }

  // The chosen language's text for an English one; the English where it has none.
  function translate(english, count) {
    var plural = english && typeof english === 'object';
    var forms = LOCALE.messages && LOCALE.messages[plural ? english.one : english];
    if (plural) {
      var form = pluralForm(LOCALE.pluralRule, count);
      if (Array.isArray(forms) && forms[form]) return forms[form];
      return count === 1 ? english.one : english.other;
    }
    return Array.isArray(forms) && forms[0] ? forms[0] : (english || '');
  }

  var DOWNLOAD_ERROR_PREFIX = 'Unable To Download - ';
  // Downloads take most of a run; the bar gives them this share of its length.
  var DOWNLOAD_SHARE = 0.8;
  // The estimate is shown once this much time and progress have passed and the last three
  // estimates agree within this ratio.
  var ESTIMATE_MIN_SECONDS = 3;
  var ESTIMATE_MIN_PERCENT = 2;
  var ESTIMATE_AGREEMENT = 1.5;

  var environment = window.ToviEnvironment ||
    { name: 'production', redirectHost: '', kextApproval: false };
  // Begins an "installresult" for code the helper refused, as the Installer words it.
  var REFUSED_PREFIX = 'Refused ';
  // Progress is announced as a screen reader's own progress bars are: every 10 points at most,
  // and no sooner than 10 s after the last announcement, so that it never talks over a phase.
  var ANNOUNCE_STEP = 10;
  var ANNOUNCE_INTERVAL_MS = 10000;
  // The browsers the done page may offer the extension for: the probe's answer key, and the
  // browser code that opens the extension's address in that browser.
  var BROWSERS = [
    { key: 'chrome', code: 'gc' },
    { key: 'chromium', code: 'cr' },
    { key: 'firefox', code: 'ff' },
    { key: 'safari', code: 'sf' }
  ];
  var clock = { now: function () { return Date.now(); } };

  var run = {
    // idle, starting, running, cancelled, stopping, failed, done
    state: 'idle',
    phase: '',
    download: 0,
    install: 0,
    shown: 0,
    start: null,
    estimates: [],
    stable: false,
    // The cause of the next download error ("errorcause"), and whether the server is silent.
    failure: null,
    stalled: 0
  };

  function $(id) { return document.getElementById(id); }

  // The text for a key, its {names} replaced; numbers are written as the language writes them.
  function text(key, values) {
    values = values || {};
    var result = translate(TEXTS[key], values.n);
    Object.keys(values).forEach(function (name) {
      var value = values[name];
      value = typeof value === 'number' ? numbers.format(value) : String(value);
      result = result.split('{' + name + '}').join(value);
    });
    return result;
  }

  // The run's own words for a failed check, translated where the catalogue knows them.
  function runWords(message) {
    return translate(message);
  }

  function call() {
    try {
      return window.SendMessage.apply(window, arguments);
    } catch (error) {
      return null;
    }
  }

  // Each announcement is a new paragraph in the live region: the engine tells a screen reader of
  // a child added there, not of a change to a text's data; so a repeated text is announced too.
  function announce(message) {
    var region = $('announcer');
    var line = document.createElement('p');
    line.textContent = message;
    region.appendChild(line);
    // The last few stay, so that one replaced at once is still there to be read.
    while (region.childNodes.length > 3) region.removeChild(region.firstChild);
    run.announced = { time: clock.now(), value: run.shown };
  }

  // Each screen starts at its title, which a screen reader reads first.
  function show(screen) {
    Array.prototype.forEach.call(document.querySelectorAll('.screen'), function (section) {
      section.hidden = section.id !== screen;
    });
    var heading = $(screen).querySelector('h1');
    if (heading) {
      heading.focus({ preventScroll: true });
    }
  }

  // The controls Tab reaches, in reading order: those shown and not behind the dialog.
  function focusable() {
    var within = $('confirm').hidden ? document.body : $('confirm');
    return Array.prototype.filter.call(
      within.querySelectorAll('button, summary, a[href], [tabindex="0"]'), function (element) {
        return !element.closest('[hidden], [inert]') && element.getClientRects().length > 0;
      });
  }

  // Tab goes round the page's controls (or the open dialog's) and never leaves for the window's
  // own widgets, which have nothing to offer between two controls.
  function cycleFocus(event) {
    // Shift+Tab may come as the key the X keyboard calls ISO_Left_Tab, which only its code names.
    var tab = event.key === 'Tab' || event.keyCode === 9;
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    var controls = focusable();
    if (!controls.length) return;
    var at = controls.indexOf(document.activeElement);
    var first = controls[0];
    var last = controls[controls.length - 1];
    var next = null;
    if (at < 0) {
      // From a title or from behind the dialog: the first control after it in reading order.
      next = event.shiftKey ? last : controls.filter(function (element) {
        return document.activeElement.compareDocumentPosition(element) &
          Node.DOCUMENT_POSITION_FOLLOWING;
      })[0] || first;
    } else if (event.shiftKey && at === 0) {
      next = last;
    } else if (!event.shiftKey && at === controls.length - 1) {
      next = first;
    }
    if (next) {
      event.preventDefault();
      next.focus();
    }
  }

  // While the dialog is open, everything else is out of reach: of Tab, of the pointer and of a
  // screen reader's reading.
  function setModal(open) {
    var dialog = $('confirm');
    for (var element = dialog; element && element !== document.body;
         element = element.parentElement) {
      Array.prototype.forEach.call(element.parentElement.children, function (sibling) {
        if (sibling !== element && sibling.id !== 'announcer') sibling.inert = open;
      });
    }
  }

  function maybeAnnounceProgress() {
    if (run.state !== 'running' || !run.phase || run.stalled > 0) return;
    var last = run.announced || { time: 0, value: 0 };
    var step = Math.floor(run.shown / ANNOUNCE_STEP) * ANNOUNCE_STEP;
    if (step <= last.value || step === 0 || clock.now() - last.time < ANNOUNCE_INTERVAL_MS) return;
    announce(text('valueText', { percent: percents.format(run.shown / 100),
                                 phase: phaseText(run.phase) }));
    run.announced.value = step;
  }

  function phaseText(phase) {
    if (run.state === 'starting') return text('waitingForPermission');
    if (run.state === 'stopping') return text('stopping');
    return text({ definitions: 'phaseDefinitions', download: 'phaseDownload',
                  install: 'phaseInstall' }[phase] || 'preparing');
  }

  function remainingText(seconds) {
    if (seconds < 10) return text('fewSecondsLeft');
    if (seconds < 55) return text('secondsLeft', { n: Math.ceil(seconds / 5) * 5 });
    if (seconds < 90) return text('minuteLeft');
    return text('minutesLeft', { n: Math.round(seconds / 60) });
  }

  // Seconds left, once the rate of the whole attempt has settled; null before.
  function estimate(value) {
    var now = clock.now();
    if (!run.start || value >= 99) return null;
    var elapsed = (now - run.start.time) / 1000;
    var gained = value - run.start.value;
    if (elapsed < ESTIMATE_MIN_SECONDS || gained < ESTIMATE_MIN_PERCENT) return null;
    var seconds = (100 - value) * elapsed / gained;
    run.estimates.push(seconds);
    if (run.estimates.length > 3) run.estimates.shift();
    if (!run.stable && run.estimates.length === 3) {
      var low = Math.min.apply(null, run.estimates);
      var high = Math.max.apply(null, run.estimates);
      run.stable = high <= low * ESTIMATE_AGREEMENT;
    }
    return run.stable ? seconds : null;
  }

  function renderProgress(recalculate) {
    var value = DOWNLOAD_SHARE * run.download + (1 - DOWNLOAD_SHARE) * run.install;
    // 100 belongs to the run's own word that everything is in place.
    run.shown = Math.max(run.shown, Math.floor(Math.min(value, 99)));
    var phase = phaseText(run.phase);
    $('phase').textContent = phase;
    var bar = $('bar');
    bar.setAttribute('aria-valuenow', String(run.shown));
    var percent = percents.format(run.shown / 100);
    bar.setAttribute('aria-valuetext', text('valueText', { percent: percent, phase: phase }));
    $('bar-fill').style.width = run.shown + '%';
    $('percent').textContent = percent;
    $('stall').hidden = !(run.stalled > 0 && run.state === 'running');
    if (run.stalled > 0) {
      $('stall-text').textContent = text('stalled', { n: run.stalled });
      $('remaining').textContent = '';
    } else if (recalculate) {
      var seconds = run.state === 'running' ? estimate(run.shown) : null;
      var estimating = run.state === 'running' && run.phase && run.shown < 99;
      $('remaining').textContent = seconds === null
        ? (estimating ? text('estimating') : '')
        : remainingText(seconds);
    }
    var order = ['definitions', 'download', 'install'];
    var current = order.indexOf(run.phase);
    order.forEach(function (name, index) {
      var step = $('step-' + name);
      step.classList.toggle('current', index === current);
      step.classList.toggle('finished', index < current);
    });
    $('cancel').hidden = !(run.state === 'running' && run.phase) || !$('confirm').hidden;
  }

  function closeConfirm() {
    if ($('confirm').hidden) return;
    $('confirm').hidden = true;
    setModal(false);
    renderProgress(false);
    if (!$('cancel').hidden) $('cancel').focus();
  }

  // The estimate starts again from here: after a pause, or where a transfer continues bytes that
  // were already there, the rate so far says nothing about the rest.
  function rebaseEstimate() {
    run.start = { time: clock.now(), value: run.shown };
    run.estimates = [];
    run.stable = false;
  }

  function resetProgress() {
    run.failure = null;
    run.stalled = 0;
    run.phase = '';
    run.download = 0;
    run.install = 0;
    run.shown = 0;
    run.start = { time: clock.now(), value: 0 };
    run.estimates = [];
    run.stable = false;
    run.announced = null;
    $('confirm').hidden = true;
    setModal(false);
    $('remaining').textContent = '';
  }

  function showProblem(title, body, detail, canRetry, failure) {
    $('problem-title').textContent = title;
    $('problem-body').textContent = body;
    $('problem-detail').textContent = detail || '';
    $('problem-technical').textContent = (failure && failure.detail) || '';
    $('problem-log').textContent = failure && failure.log ? text('logAt', { path: failure.log }) : '';
    $('problem-more').hidden = !detail && !(failure && failure.detail);
    $('problem-more').open = false;
    $('retry').hidden = !canRetry;
    show('problem');
    announce(text('announceProblem', { title: title, text: body }));
  }

  function start() {
    if (run.state === 'starting' || run.state === 'running' || run.state === 'stopping') return;
    run.state = 'starting';
    resetProgress();
    renderProgress(true);
    show('progress');
    announce(text('waitingForPermission'));
    // Let the window show this screen before the administrator's prompt covers it.
    window.requestAnimationFrame(function () {
      window.setTimeout(function () {
        // Answered at once; the administrator's answer comes as "startresult".
        if (call('startinstall') !== true) onStartResult(false);
      }, 50);
    });
  }

  function onStartResult(granted) {
    if (run.state !== 'starting' || typeof granted !== 'boolean') return;
    if (!granted) {
      run.state = 'failed';
      showProblem(text('authorizationTitle'), text('authorizationBody'),
                  text('authorizationDetail'), true);
      return;
    }
    run.state = 'running';
    run.start = { time: clock.now(), value: 0 };
    renderProgress(true);
    announce(text('preparing'));
  }

  function onPhase(phase) {
    if (typeof phase !== 'string') return;
    // A cancel that came after the download had finished: the installation goes on.
    if (run.state === 'cancelled' && phase === 'install') {
      run.state = 'running';
      show('progress');
    }
    if (run.state !== 'running' || phase === run.phase) return;
    run.phase = phase;
    if (phase === 'install') run.download = 100;
    run.stalled = 0;
    run.rebaseNext = phase === 'download';
    closeConfirm();
    renderProgress(true);
    announce(phaseText(phase));
  }

  function onPercent(kind, value) {
    if ((run.state !== 'running' && run.state !== 'stopping') || typeof value !== 'number' ||
        !isFinite(value)) {
      return;
    }
    run[kind] = Math.max(run[kind], Math.min(100, Math.max(0, value)));
    if (run.rebaseNext) {
      // The package's first report may count bytes an earlier attempt brought.
      run.rebaseNext = false;
      renderProgress(false);
      rebaseEstimate();
    }
    renderProgress(true);
    maybeAnnounceProgress();
  }

  function onStalled(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return;
    var was = run.stalled;
    run.stalled = Math.floor(seconds);
    if (run.stalled === 0 && was > 0) rebaseEstimate();
    if (run.stalled > 0 && was === 0 && run.state === 'running') {
      announce(text('stalled', { n: run.stalled }));
    }
    renderProgress(run.stalled === 0);
  }

  function causeText(failure) {
    if (!failure || typeof failure.cause !== 'string') return null;
    var key = 'cause' + failure.cause.charAt(0).toUpperCase() + failure.cause.slice(1);
    if (!TEXTS[key]) return null;
    // A status code is a code, not an amount: written as the server sent it.
    return text(key, { status: String(failure.status || '') });
  }

  function onError(message) {
    // The transfer the user stopped reports its end as a failure: they know why it stopped.
    if (typeof message !== 'string' || run.state === 'cancelled') return;
    run.state = 'failed';
    run.stalled = 0;
    if (message.indexOf(DOWNLOAD_ERROR_PREFIX) === 0) {
      var failure = run.failure;
      run.failure = null;
      showProblem(text('downloadErrorTitle'), causeText(failure) || text('downloadErrorBody'),
                  message, true, failure);
    } else {
      showProblem(text('errorTitle'), runWords(message), '', true);
    }
  }

  function onResult(missing) {
    if (typeof missing !== 'string') return;
    if (missing === '') {
      run.state = 'done';
      run.shown = 100;
      showDone();
    } else if (missing.indexOf(REFUSED_PREFIX) === 0) {
      run.state = 'failed';
      // "Refused ITEMS: WHY" when the Installer can tell why: a release it may not install.
      var why = missing.indexOf(': ') > 0;
      showProblem(text('refusedTitle'), text(why ? 'refusedReleaseBody' : 'refusedBody'), missing,
                  false);
    } else if (run.state === 'stopping') {
      run.state = 'failed';
      showProblem(text('installStoppedTitle'), text('installStoppedBody'), missing, false);
    } else {
      run.state = 'failed';
      showProblem(text('incompleteTitle'), text('incompleteBody'), missing, false);
    }
  }

  function showDone() {
    // Only where the system asks the user to approve the scanner's kernel extension.
    $('kext').hidden = !environment.kextApproval || call('iskextinstalled') !== false;
    // A browser the user has, and whose profiles lack the extension.
    var extensions = call('arebrowserextsinstalled') || {};
    var offered = false;
    BROWSERS.forEach(function (browser) {
      var button = $('extension-' + browser.key);
      button.hidden = extensions[browser.key] !== false;
      offered = offered || !button.hidden;
    });
    $('extensions').hidden = !offered;
    $('open').hidden = false;
    $('finish').hidden = true;
    show('done');
    announce(text('doneTitle'));
  }

  function askToCancel() {
    var install = run.phase === 'install';
    $('confirm-title').textContent = text(install ? 'confirmInstallTitle' : 'confirmDownloadTitle');
    $('confirm-body').textContent = text(install ? 'confirmInstallBody' : 'confirmDownloadBody');
    $('confirm-yes').textContent = text(install ? 'confirmInstallYes' : 'confirmDownloadYes');
    $('confirm').dataset.phase = install ? 'install' : 'download';
    $('confirm').hidden = false;
    setModal(true);
    renderProgress(false);
    $('confirm-no').focus();
  }

  function cancel() {
    var install = $('confirm').dataset.phase === 'install';
    $('confirm').hidden = true;
    setModal(false);
    if (run.state !== 'running') return;
    if (install) {
      call('cancelinstall');
      run.state = 'stopping';
      renderProgress(false);
      announce(text('stopping'));
      return;
    }
    call('canceldownload');
    run.state = 'cancelled';
    showProblem(text('cancelledTitle'), text('cancelledBody'), '', true);
  }

  function openTovi() {
    call('openclientapp');
    $('open').hidden = true;
    $('finish').hidden = false;
    announce(text('opening'));
    $('finish').focus();
  }

  function extensionAddress(browser) {
    return 'https://' + environment.redirectHost + '/r/extension/' + browser;
  }

  window.OnMessage = function (name, value) {
    switch (name) {
      case 'startresult': onStartResult(value); break;
      case 'phase': onPhase(value); break;
      case 'downloadpctres': onPercent('download', value); break;
      case 'installpctres': onPercent('install', value); break;
      case 'errorcause': run.failure = value && typeof value === 'object' ? value : null; break;
      case 'stalled': onStalled(value); break;
      case 'error': onError(value); break;
      case 'installresult': onResult(value); break;
      default: break;
    }
  };

  // For the page's own tests: the texts and a clock they can set.
  window.ToviPage = { texts: TEXTS, clock: clock, run: run, pluralForm: pluralForm };

  function setUp() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (element) {
      element.textContent = text(element.getAttribute('data-text'));
    });
    document.documentElement.lang = LOCALE.tag || 'en';
    document.documentElement.dir = LOCALE.dir === 'rtl' ? 'rtl' : 'ltr';
    document.title = text('windowTitle');
    $('staging').hidden = environment.name !== 'staging';
    if (environment.name === 'staging') document.title += ' (staging)';

    $('install').addEventListener('click', start);
    $('retry').addEventListener('click', start);
    $('cancel').addEventListener('click', askToCancel);
    $('confirm-no').addEventListener('click', closeConfirm);
    $('confirm-yes').addEventListener('click', cancel);
    $('stall-stop').addEventListener('click', function () {
      $('confirm').dataset.phase = 'download';
      cancel();
    });
    $('close').addEventListener('click', function () { call('close'); });
    $('finish').addEventListener('click', function () { call('close'); });
    $('open').addEventListener('click', openTovi);
    $('security').addEventListener('click', function () { call('opensecurityprefs'); });
    $('problem-more').addEventListener('toggle', function () {
      $('details-toggle').setAttribute('aria-expanded', String($('problem-more').open));
    });
    BROWSERS.forEach(function (browser) {
      $('extension-' + browser.key).addEventListener('click', function () {
        call('openurl', extensionAddress(browser.key), browser.code);
      });
    });
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') closeConfirm();
      cycleFocus(event);
    });
    show('welcome');
    $('install').focus();
  }

  setUp();
}());
