// The Installer's page: welcome, progress, problem and done screens, driven by the native run
// through OnMessage(name, value) and answering it through SendMessage(name, ...).
(function () {
  'use strict';

  // Every text the page shows. Translations replace this table.
  var TEXTS = {
    windowTitle: 'Tovi Installer',
    staging: 'STAGING \u2014 vendor test services',
    welcomeTitle: 'Install Tovi',
    welcomeBody: 'Tovi protects this computer from malware and keeps its protection up to date.',
    welcomePoint1: 'Checks files as they arrive and blocks known threats.',
    welcomePoint2: 'Downloads the latest protection updates first.',
    welcomePoint3: 'Takes a few minutes.',
    welcomeNote: 'You will be asked for administrator permission.',
    install: 'Install',
    waitingForPermission: 'Waiting for permission\u2026',
    preparing: 'Getting ready\u2026',
    phaseDefinitions: 'Downloading protection updates',
    phaseDownload: 'Downloading Tovi',
    phaseInstall: 'Installing',
    stopping: 'Stopping\u2026',
    stepDefinitions: 'Protection updates',
    stepDownload: 'Tovi',
    stepInstall: 'Installation',
    percent: '{n}%',
    valueText: '{n}% \u2014 {phase}',
    estimating: 'Estimating time left\u2026',
    fewSecondsLeft: 'A few seconds left',
    secondsLeft: 'About {n} seconds left',
    minuteLeft: 'About a minute left',
    minutesLeft: 'About {n} minutes left',
    cancel: 'Cancel',
    keepGoing: 'Continue',
    confirmDownloadTitle: 'Stop the download?',
    confirmDownloadBody: 'Nothing has been installed yet. You can start again at any time.',
    confirmDownloadYes: 'Stop the download',
    confirmInstallTitle: 'Stop the installation?',
    confirmInstallBody: 'Tovi will be left incomplete and will not protect this computer.',
    confirmInstallYes: 'Stop the installation',
    cancelledTitle: 'Download stopped',
    cancelledBody: 'Tovi was not installed. You can try again whenever you are ready.',
    downloadErrorTitle: 'Tovi could not be downloaded',
    downloadErrorBody: 'Something went wrong during the download. Try again.',
    causeOffline: 'There is no connection to the internet, or the server\u2019s name cannot be found. Check the connection, then try again.',
    causeUnreachable: 'The download server could not be reached. Check the connection and any firewall, then try again.',
    causeRefused: 'The download server refused the request (error {status}). Try again later, or get a new copy of the installer.',
    causeFailing: 'The download server has a problem (error {status}). Try again later.',
    causeSecure: 'A secure connection to the download server could not be made. Check the computer\u2019s date and time, and whether the network inspects secure connections.',
    causeProxy: 'The proxy server set for this computer cannot be reached. Check the proxy settings, then try again.',
    causeProxyauth: 'The proxy server asks for a user name and password, which the installer cannot give. Ask the person who manages the network.',
    causeStopped: 'The download server stopped sending. Try again: the download continues where it stopped.',
    causeDiskfull: 'There is not enough free disk space. Free some space, then try again.',
    causeDamaged: 'The download did not arrive intact, so it was discarded. Try again.',
    details: 'Details',
    logAt: 'The installer\u2019s log: {path}',
    stalled: 'The server has not answered for {n} seconds. Still waiting\u2026',
    stallStop: 'Stop the download',
    errorTitle: 'Tovi cannot be installed',
    authorizationTitle: 'Permission needed',
    authorizationBody: 'Installing Tovi needs administrator permission, which was not given.',
    authorizationDetail: 'Try again and allow the request, or ask the person who manages this computer.',
    incompleteTitle: 'The installation is incomplete',
    incompleteBody: 'Some parts of Tovi are missing. Close the installer and run it again later.',
    refusedTitle: 'Tovi was not installed',
    refusedBody: 'A part of Tovi was changed on this computer after it was downloaded, so it was ' +
      'not installed. Run the installer again; if this happens again, another program may be ' +
      'changing files on this computer.',
    refusedReleaseBody: 'This copy of Tovi is not a release this computer may install (older than ' +
      'the one it has, or parts of two releases), so it was not installed. Get the installer ' +
      'again from the Tovi website.',
    installStoppedTitle: 'Installation stopped',
    installStoppedBody: 'Tovi was not completely installed and does not protect this computer yet.',
    tryAgain: 'Try again',
    close: 'Close',
    doneTitle: 'Tovi is installed',
    doneBody: 'This computer is now protected.',
    kextTitle: 'One more step',
    kextBody: 'Allow Tovi\u2019s scanner in the security settings so that it can check files as they arrive.',
    kextButton: 'Open security settings',
    extensionsTitle: 'Protect your browsing',
    extensionsBody: 'Add Tovi Web Protection to your browser.',
    extensionChrome: 'Add to Chrome',
    extensionChromium: 'Add to Chromium',
    extensionFirefox: 'Add to Firefox',
    extensionSafari: 'Add to Safari',
    openTovi: 'Open Tovi',
    opening: 'Opening Tovi\u2026',
    announceProblem: '{title}. {text}'
  };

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

  function text(key, values) {
    var result = TEXTS[key] || '';
    Object.keys(values || {}).forEach(function (name) {
      result = result.split('{' + name + '}').join(String(values[name]));
    });
    return result;
  }

  function call() {
    try {
      return window.SendMessage.apply(window, arguments);
    } catch (error) {
      return null;
    }
  }

  function announce(message) {
    var region = $('announcer');
    region.textContent = '';
    // A new node, so that a repeated text is announced again.
    region.appendChild(document.createTextNode(message));
  }

  function show(screen) {
    Array.prototype.forEach.call(document.querySelectorAll('.screen'), function (section) {
      section.hidden = section.id !== screen;
    });
    var heading = $(screen).querySelector('h1');
    if (heading) {
      heading.focus({ preventScroll: true });
    }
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
    bar.setAttribute('aria-valuetext', text('valueText', { n: run.shown, phase: phase }));
    $('bar-fill').style.width = run.shown + '%';
    $('percent').textContent = text('percent', { n: run.shown });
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
    $('confirm').hidden = true;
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
    ($('retry').hidden ? $('close') : $('retry')).focus();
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
    return text(key, { status: failure.status || '' });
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
      showProblem(text('errorTitle'), message, '', true);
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
    $('open').focus();
  }

  function askToCancel() {
    var install = run.phase === 'install';
    $('confirm-title').textContent = text(install ? 'confirmInstallTitle' : 'confirmDownloadTitle');
    $('confirm-body').textContent = text(install ? 'confirmInstallBody' : 'confirmDownloadBody');
    $('confirm-yes').textContent = text(install ? 'confirmInstallYes' : 'confirmDownloadYes');
    $('confirm').dataset.phase = install ? 'install' : 'download';
    $('confirm').hidden = false;
    renderProgress(false);
    $('confirm-no').focus();
  }

  function cancel() {
    var install = $('confirm').dataset.phase === 'install';
    $('confirm').hidden = true;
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
  window.ToviPage = { texts: TEXTS, clock: clock, run: run };

  function setUp() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (element) {
      element.textContent = text(element.getAttribute('data-text'));
    });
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
    BROWSERS.forEach(function (browser) {
      $('extension-' + browser.key).addEventListener('click', function () {
        call('openurl', extensionAddress(browser.key), browser.code);
      });
    });
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') closeConfirm();
    });
    show('welcome');
    $('install').focus();
  }

  setUp();
}());
