// Drives the real page in the real engine through OnMessage and its buttons, with the native
// side stood in for by recorded page calls, and reports to the test through the real bridge.
(function () {
  'use strict';

  var frame = document.getElementById('page');

  // A harness fault is reported at once instead of leaving the test to time out.
  window.addEventListener('error', function (event) {
    SendMessage('pagetestresult', JSON.stringify([{ name: 'harness', failures: [String(event.message)] }]));
  });
  var failures = [];
  var page, doc, calls, answers, now;

  function check(condition, what) {
    if (!condition) failures.push(what);
  }
  function equal(actual, expected, what) {
    check(actual === expected, what + ': expected ' + JSON.stringify(expected) + ', got ' +
          JSON.stringify(actual));
  }
  function $(id) { return doc.getElementById(id); }
  function shown(id) { var e = $(id); return !!e && !e.closest('[hidden]'); }
  function screen() {
    var visible = Array.prototype.filter.call(doc.querySelectorAll('.screen'), function (s) {
      return !s.hidden;
    });
    return visible.length === 1 ? visible[0].id : visible.map(function (s) { return s.id; }).join('+');
  }
  function message(name, value) { page.OnMessage(name, value); }
  function names() { return calls.map(function (c) { return c[0]; }); }

  // A fresh page for each case, with its clock and the native answers under the test's control.
  function load() {
    return new Promise(function (done) {
      frame.onload = function () {
        page = frame.contentWindow;
        if (!page.ToviPage) return;
        doc = frame.contentDocument;
        calls = [];
        answers = { startinstall: true, iskextinstalled: true, arebrowserextsinstalled: {} };
        now = 1000;
        page.ToviPage.clock.now = function () { return now; };
        page.SendMessage = function () {
          var args = Array.prototype.slice.call(arguments);
          calls.push(args);
          return answers.hasOwnProperty(args[0]) ? answers[args[0]] : true;
        };
        done();
      };
      frame.src = 'index.html?' + Math.random();
    });
  }

  // Resolves once the page has made its next start call (it lets its screen show first).
  function started() {
    var before = names().filter(function (n) { return n === 'startinstall'; }).length;
    var deadline = Date.now() + 10000;
    return new Promise(function (done, fail) {
      (function look() {
        if (names().filter(function (n) { return n === 'startinstall'; }).length > before) {
          done();
        } else if (Date.now() > deadline) {
          fail('no startinstall call');
        } else {
          setTimeout(look, 10);
        }
      })();
    });
  }

  // Clicks Install, waits for the start call and answers it as the native side does once the
  // administrator has (granted unless `granted` is false).
  function install(granted) {
    $('install').click();
    return started().then(function () { message('startresult', granted !== false); });
  }

  var cases = {
    'welcome fits, every control is a button and focus starts on Install': function () {
      equal(screen(), 'welcome', 'first screen');
      equal(doc.activeElement && doc.activeElement.id, 'install', 'focus');
      check(doc.scrollingElement.scrollHeight <= 733, 'welcome fits 733');
      return Promise.resolve();
    },

    'progress is one bar over both phases, never backwards, never 100 early': function () {
      return install().then(function () {
        equal(names()[0], 'startinstall', 'first call');
        equal(screen(), 'progress', 'screen');
        message('phase', 'definitions');
        equal($('phase').textContent, 'Downloading protection updates', 'phase name');
        equal($('announcer').lastChild.textContent, 'Downloading protection updates', 'announced');
        message('downloadpctres', 50);
        equal($('bar').getAttribute('aria-valuenow'), '40', 'half the downloads');
        message('downloadpctres', 30);
        equal($('bar').getAttribute('aria-valuenow'), '40', 'not backwards');
        message('downloadpctres', 'x');
        message('downloadpctres', NaN);
        equal($('percent').textContent, '40%', 'bad values ignored');
        message('phase', 'download');
        equal($('phase').textContent, 'Downloading Tovi', 'second phase');
        check($('step-definitions').classList.contains('finished'), 'first step finished');
        message('downloadpctres', 100);
        message('phase', 'install');
        equal($('phase').textContent, 'Installing', 'third phase');
        message('installpctres', 100);
        equal($('percent').textContent, '99%', 'no 100 before the result');
        equal($('remaining').textContent, '', 'no estimate at the end');
        equal($('bar').getAttribute('role'), 'progressbar', 'role');
        check(/Installing/.test($('bar').getAttribute('aria-valuetext')), 'value text names the phase');
        message('installresult', '');
        equal(screen(), 'done', 'done');
      });
    },

    'remaining time appears once the rate is steady': function () {
      return install().then(function () {
        message('phase', 'definitions');
        now += 1000; message('downloadpctres', 5);
        equal($('remaining').textContent, 'Estimating time left\u2026', 'too early');
        now += 3000; message('downloadpctres', 20);
        now += 1000; message('downloadpctres', 25);
        equal($('remaining').textContent, 'Estimating time left\u2026', 'two estimates');
        now += 1000; message('downloadpctres', 30);
        // 24% of the bar in 6 s: 76% more takes 19 s.
        equal($('remaining').textContent, 'About 20 seconds left', 'steady estimate');
      });
    },

    'an erratic rate shows no estimate': function () {
      return install().then(function () {
        message('phase', 'definitions');
        now += 4000; message('downloadpctres', 10);
        now += 100; message('downloadpctres', 60);
        now += 9000; message('downloadpctres', 62);
        equal($('remaining').textContent, 'Estimating time left\u2026', 'no estimate');
      });
    },

    'refused permission says so and tries again': function () {
      return install(false).then(function () {
        equal(screen(), 'problem', 'screen');
        equal($('problem-title').textContent, 'Permission needed', 'title');
        check(/Permission needed/.test($('announcer').lastChild.textContent), 'announced');
        check(shown('retry'), 'try again offered');
        $('retry').click();
        return started();
      }).then(function () {
        equal(names().join(), 'startinstall,startinstall', 'second attempt');
        equal(screen(), 'progress', 'back to progress');
        equal($('phase').textContent, 'Waiting for permission\u2026', 'until the answer comes');
        message('startresult', true);
        equal($('phase').textContent, 'Getting ready\u2026', 'granted');
      });
    },

    'a start the native side does not take is refused at once': function () {
      answers.startinstall = false;
      $('install').click();
      return started().then(function () {
        equal($('problem-title').textContent, 'Permission needed', 'title');
        message('startresult', true);
        equal(screen(), 'problem', 'a late answer changes nothing');
      });
    },

    'cancel the download asks first, then offers try again with a fresh bar': function () {
      return install().then(function () {
        message('phase', 'definitions');
        message('downloadpctres', 60);
        $('cancel').click();
        check(shown('confirm'), 'confirm shown');
        equal(doc.activeElement.id, 'confirm-no', 'focus on the safe choice');
        doc.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        check(!shown('confirm'), 'Escape keeps going');
        equal(names().indexOf('canceldownload'), -1, 'nothing cancelled');
        $('cancel').click();
        $('confirm-yes').click();
        equal(names()[names().length - 1], 'canceldownload', 'download cancelled');
        equal($('problem-title').textContent, 'Download stopped', 'cancelled screen');
        message('downloadpctres', 70);
        message('error', 'Unable To Download - request failure error:4');
        equal($('problem-title').textContent, 'Download stopped', 'the stopped transfer is no error');
        $('retry').click();
        return started();
      }).then(function () {
        equal(screen(), 'progress', 'progress again');
        equal($('percent').textContent, '0%', 'fresh bar');
      });
    },

    'cancel during the installation stops it and reports what is missing': function () {
      return install().then(function () {
        message('phase', 'install');
        $('cancel').click();
        equal($('confirm-title').textContent, 'Stop the installation?', 'install wording');
        $('confirm-yes').click();
        equal(names()[names().length - 1], 'cancelinstall', 'install cancelled');
        equal($('phase').textContent, 'Stopping\u2026', 'stopping');
        message('installresult', 'Installation cancelled');
        equal($('problem-title').textContent, 'Installation stopped', 'stopped screen');
        check(!shown('retry') && shown('close'), 'only close');
      });
    },

    'a late download cancel gives way to the installation': function () {
      return install().then(function () {
        message('phase', 'download');
        $('cancel').click();
        $('confirm-yes').click();
        message('phase', 'install');
        equal(screen(), 'progress', 'installing after all');
        equal($('phase').textContent, 'Installing', 'phase');
      });
    },

    'errors name the problem and offer try again': function () {
      return install().then(function () {
        message('error', 'Unable To Download - download validation failure');
        equal($('problem-title').textContent, 'Tovi could not be downloaded', 'download title');
        equal($('problem-detail').textContent, 'Unable To Download - download validation failure', 'detail');
        check(shown('retry'), 'try again');
        equal(doc.activeElement.id, 'problem-title', 'focus on the title');
        message('error', '<b>Application already installed</b>');
        equal($('problem-body').textContent, '<b>Application already installed</b>', 'text as text');
        equal(doc.querySelectorAll('#problem-body b').length, 0, 'no markup from messages');
        $('close').click();
        equal(names()[names().length - 1], 'close', 'close call');
      });
    },

    'an incomplete or refused installation is reported without try again': function () {
      var cases = [['Missing scanner', 'The installation is incomplete', 'missing'],
                   ['Refused IOKitVKAv.kext', 'Tovi was not installed', 'changed'],
                   ['Refused Tovi.app: release 0.9 tovi-0.9 is older than 1.0',
                    'Tovi was not installed', 'not a release']];
      return cases.reduce(function (done, test) {
        return done.then(install).then(function () {
          message('phase', 'install');
          message('installresult', test[0]);
          equal($('problem-title').textContent, test[1], 'title');
          equal($('problem-detail').textContent, test[0], 'what is missing or refused');
          check($('problem-body').textContent.indexOf(test[2]) >= 0, 'why: ' + test[2]);
          check(!shown('retry'), 'no retry');
        });
      }, Promise.resolve());
    },

    'done offers the kext hint where the system asks for approval, and Open Tovi': function () {
      page.ToviEnvironment.kextApproval = true;
      answers.iskextinstalled = false;
      answers.arebrowserextsinstalled = { chrome: false, safari: true };
      return install().then(function () {
        message('installresult', '');
        check(shown('kext'), 'kext hint');
        check(shown('extension-chrome') && !shown('extension-safari'), 'chrome offer only');
        check(doc.scrollingElement.scrollHeight <= 733, 'done fits 733');
        $('security').click();
        equal(names()[names().length - 1], 'opensecurityprefs', 'security settings');
        $('open').click();
        equal(names()[names().length - 1], 'openclientapp', 'open Tovi');
        check(shown('finish') && !shown('open'), 'close offered after opening');
      });
    },

    'done shows no kext hint where the system asks no approval': function () {
      page.ToviEnvironment.kextApproval = false;
      answers.iskextinstalled = false;
      return install().then(function () {
        message('installresult', '');
        check(!shown('kext'), 'no kext hint');
        check(names().indexOf('iskextinstalled') < 0, 'not even asked');
      });
    },

    'done offers each browser that lacks the extension, in that browser': function () {
      answers.arebrowserextsinstalled = { chrome: false, chromium: true, firefox: false };
      return install().then(function () {
        message('installresult', '');
        check(shown('extension-chrome') && shown('extension-firefox'), 'chrome and firefox');
        check(!shown('extension-chromium') && !shown('extension-safari'), 'no others');
        check(doc.scrollingElement.scrollHeight <= 733, 'done fits 733');
        [['chrome', 'gc'], ['firefox', 'ff']].forEach(function (browser) {
          $('extension-' + browser[0]).click();
          var last = calls[calls.length - 1];
          equal(last[0], 'openurl', browser[0] + ' offer opens an address');
          equal(last[1], 'https://' + page.ToviEnvironment.redirectHost + '/r/extension/' +
                browser[0], browser[0] + ' address');
          equal(last[2], browser[1], browser[0] + ' opens in that browser');
        });
      });
    },

    'done without hints when all is in place': function () {
      answers.arebrowserextsinstalled = { safari: true };
      return install().then(function () {
        message('installresult', '');
        check(!shown('kext') && !shown('extensions'), 'nothing to offer');
      });
    },

    'messages before the start and unknown messages change nothing': function () {
      message('phase', 'install');
      message('installpctres', 50);
      message('somethingelse', 1);
      equal(screen(), 'welcome', 'still welcome');
      return Promise.resolve();
    },

    'text contrast is at least 4.5:1 on every screen': function () {
      function luminance(rgb) {
        var channels = rgb.match(/[\d.]+/g).slice(0, 3).map(function (v) {
          v = Number(v) / 255;
          return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        });
        return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
      }
      function background(element) {
        for (var e = element; e; e = e.parentElement) {
          var color = page.getComputedStyle(e).backgroundColor;
          var parts = color.match(/[\d.]+/g);
          if (parts && (parts.length < 4 || Number(parts[3]) > 0)) return color;
        }
        return 'rgb(61, 69, 82)';
      }
      function checkScreen(name) {
        Array.prototype.forEach.call(doc.querySelectorAll('h1, h2, p, li, span, button'), function (e) {
          if (e.closest('[hidden]') || !e.textContent.trim() || e.closest('.visually-hidden')) return;
          var a = luminance(page.getComputedStyle(e).color);
          var b = luminance(background(e));
          var ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          check(ratio >= 4.5, name + ': ' + (e.id || e.tagName) + ' contrast ' + ratio.toFixed(2));
        });
      }
      checkScreen('welcome');
      answers.iskextinstalled = false;
      answers.arebrowserextsinstalled = { chrome: false, safari: false };
      return install().then(function () {
        message('phase', 'definitions');
        checkScreen('progress');
        $('cancel').click();
        checkScreen('confirm');
        message('error', 'Unable To Download - x');
        checkScreen('problem');
        message('installresult', '');
        checkScreen('done');
      });
    },

    'each download failure is told in its own words, the technical line under Details': function () {
      var faults = [
        ['offline', 0, 'There is no connection to the internet, or the server\u2019s name cannot be found.'],
        ['unreachable', 0, 'The download server could not be reached.'],
        ['refused', 404, 'The download server refused the request (error 404).'],
        ['failing', 500, 'The download server has a problem (error 500).'],
        ['secure', 0, 'A secure connection to the download server could not be made.'],
        ['stopped', 0, 'The download server stopped sending.'],
        ['diskfull', 0, 'There is not enough free disk space.'],
        ['proxy', 0, 'The proxy server set for this computer cannot be reached.'],
        ['proxyauth', 0, 'The proxy server asks for a user name and password, and none are set'],
        ['proxyrefused', 0, 'The proxy server did not accept the user name and password'],
        ['damaged', 0, 'The download did not arrive intact']
      ];
      var bodies = {};
      return install().then(function () {
        faults.forEach(function (fault) {
          $('retry').click();
          message('phase', 'download');
          message('errorcause', { cause: fault[0], status: fault[1], detail: 'line of ' + fault[0],
                                  log: '/tmp/tovi_i.log' });
          message('error', 'Unable To Download - request failure error:3');
          var body = $('problem-body').textContent;
          equal(body.indexOf(fault[2]), 0, fault[0] + ' body');
          check(!bodies[body], fault[0] + ': a text of its own');
          bodies[body] = true;
          check(shown('problem-more') && !$('problem-more').open, fault[0] + ': details closed');
          equal($('problem-technical').textContent, 'line of ' + fault[0], fault[0] + ' technical line');
          equal($('problem-log').textContent, 'The installer\u2019s log: /tmp/tovi_i.log', fault[0] + ' log');
          equal($('problem-detail').textContent, 'Unable To Download - request failure error:3', fault[0] + ' error');
        });
        // A cause belongs to its error only.
        $('retry').click();
        message('error', 'Unable To Download - x');
        equal($('problem-body').textContent, 'Something went wrong during the download. Try again.', 'no cause');
        equal($('problem-technical').textContent, '', 'no technical line');
      });
    },

    'progress is announced in steps a listener can bear': function () {
      function said() {
        return Array.prototype.map.call($('announcer').childNodes, function (line) {
          return line.textContent;
        });
      }
      return install().then(function () {
        message('phase', 'download');
        var cases = [  // seconds later, download percent, the last announcement
          [1, 30, 'Downloading Tovi'],            // too soon after the phase
          [10, 31, '24% \u2014 Downloading Tovi'],  // a whole step of the bar (80 % of it)
          [5, 50, '24% \u2014 Downloading Tovi'],   // too soon after that
          [6, 50, '40% \u2014 Downloading Tovi'],
          [30, 51, '40% \u2014 Downloading Tovi'],  // no new step
        ];
        cases.forEach(function (row) {
          now += row[0] * 1000;
          message('downloadpctres', row[1]);
          equal(said()[said().length - 1], row[2], 'after ' + row[1] + ' %');
        });
        check(said().length <= 3, 'the region keeps only the last few');
      });
    },

    'the dialog keeps the focus until it is answered': function () {
      return install().then(function () {
        message('phase', 'download');
        $('cancel').click();
        var tab = function (shift) {
          var event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: !!shift, bubbles: true,
                                                         cancelable: true });
          doc.activeElement.dispatchEvent(event);
          return event.defaultPrevented ? doc.activeElement.id : 'left to the engine';
        };
        equal(doc.activeElement.id, 'confirm-no', 'starts on the safe choice');
        check(doc.getElementById('cancel').closest('[inert]') || !shown('cancel'), 'cancel out of reach');
        check(doc.getElementById('stall-stop').closest('[inert]'), 'the rest is inert');
        equal(tab(), 'left to the engine', 'Tab to the next button as usual');
        doc.getElementById('confirm-yes').focus();
        equal(tab(), 'confirm-no', 'Tab from the last wraps to the first');
        equal(tab(true), 'confirm-yes', 'Shift+Tab from the first wraps to the last');
        doc.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        check(!doc.getElementById('stall-stop').closest('[inert]'), 'nothing inert once closed');
        equal(doc.activeElement.id, 'cancel', 'back on Cancel');
      });
    },

    'a silent server is shown with its time and an offer to stop': function () {
      return install().then(function () {
        message('phase', 'download');
        message('downloadpctres', 30);
        check(!shown('stall'), 'nothing while bytes flow');
        message('stalled', 15);
        check(shown('stall'), 'shown at 15 s');
        equal($('stall-text').textContent, 'The server has not answered for 15 seconds. Still waiting\u2026', 'time');
        equal($('remaining').textContent, '', 'no estimate while silent');
        check($('announcer').lastChild.textContent.indexOf('15 seconds') >= 0, 'announced');
        message('stalled', 16);
        equal($('stall-text').textContent, 'The server has not answered for 16 seconds. Still waiting\u2026', 'counts');
        message('stalled', 0);
        check(!shown('stall'), 'gone when bytes flow again');
        message('stalled', 20);
        $('stall-stop').click();
        equal(names()[names().length - 1], 'canceldownload', 'stopped');
        equal($('problem-title').textContent, 'Download stopped', 'cancelled screen');
      });
    },

    'the estimate counts only the bytes of this attempt': function () {
      return install().then(function () {
        message('phase', 'definitions');
        message('downloadpctres', 50);
        message('phase', 'download');
        now += 1000;
        // The continued package starts where the last attempt stopped.
        message('downloadpctres', 90);
        var estimates = [];
        for (var i = 1; i <= 7; i++) {
          now += 2000;
          message('downloadpctres', 90 + i);
          estimates.push($('remaining').textContent);
        }
        equal(estimates[6], 'About a minute left', 'the rate since the continuation');
      });
    },

    'every text key the page uses has an English text for the catalogues': function () {
      var texts = page.ToviPage.texts;
      Array.prototype.forEach.call(doc.querySelectorAll('[data-text]'), function (element) {
        check(texts.hasOwnProperty(element.getAttribute('data-text')),
              'no text for ' + element.getAttribute('data-text'));
        check(element.textContent.trim() !== '', 'empty ' + element.getAttribute('data-text'));
      });
      // A run that chose no language (as this harness's) shows English, left to right.
      equal(doc.documentElement.lang, 'en', 'lang');
      equal(doc.documentElement.dir, 'ltr', 'dir');
      return Promise.resolve();
    },

    'plural rules give each language its form, as gettext reads them': function () {
      var form = page.ToviPage.pluralForm;
      var russian = '(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && ' +
        '(n%100<10 || n%100>=20) ? 1 : 2)';
      var arabic = '(n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : ' +
        'n%100>=11 ? 4 : 5)';
      [[russian, 1, 0], [russian, 21, 0], [russian, 11, 2], [russian, 3, 1], [russian, 25, 2],
       [arabic, 0, 0], [arabic, 2, 2], [arabic, 7, 3], [arabic, 15, 4], [arabic, 100, 5],
       ['(n > 1)', 1, 0], ['(n > 1)', 0, 0], ['0', 5, 0], ['n != 1', 2, 1],
       ['alert(1)', 2, 1], ['alert(1)', 1, 0]].forEach(function (row) {
        equal(form(row[0], row[1]), row[2], row[0] + ' for ' + row[1]);
      });
      return Promise.resolve();
    },

    'reduced motion turns the bar animation off': function () {
      var rule = Array.prototype.some.call(doc.styleSheets, function (sheet) {
        return Array.prototype.some.call(sheet.cssRules, function (r) {
          return r.media && /prefers-reduced-motion: reduce/.test(r.media.mediaText);
        });
      });
      check(rule, 'a reduced-motion rule');
      return Promise.resolve();
    }
  };

  function runAll() {
    var names = Object.keys(cases);
    var results = [];
    return names.reduce(function (chain, name) {
      return chain.then(load).then(function () {
        failures = [];
        return cases[name]();
      }).then(function () {
        results.push({ name: name, failures: failures });
      }, function (error) {
        results.push({ name: name, failures: failures.concat(['threw ' + error]) });
      });
    }, Promise.resolve()).then(function () { return results; });
  }

  runAll().catch(function (error) {
    return [{ name: 'harness', failures: ['threw ' + error] }];
  }).then(function (results) {
    SendMessage('pagetestresult', JSON.stringify(results));
  });
}());
