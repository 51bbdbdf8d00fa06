#!/usr/bin/python3
# A whole installation in the real Installer window with the keyboard alone, checked through
# what a screen reader gets: the accessibility tree (AT-SPI). Every control has a role and a name
# in the chosen language, Tab goes through the controls in reading order, each new state puts
# the focus on its title, the live region announces phase, progress, stall, error and done, and
# the confirmation is a dialog that keeps the focus. Expects the download to fail once, then to
# stall long enough for a look at the confirmation.
#
#   keyboard_walk.py TEXTS.json     the chosen language's catalogue: English -> [forms]
# Prints what it does; exits 1 at the first thing a listener would miss.
import ctypes
import json
import re
import sys
import time

import pyatspi
from gi.repository import GLib

TEXTS = json.load(open(sys.argv[1], encoding='utf-8'))
CONTROL_ROLES = {'push button', 'toggle button', 'link', 'check box', 'radio button', 'entry',
                 'combo box'}
START = time.monotonic()


def t(english):
    forms = TEXTS.get(english)
    return forms[0] if forms else english


def matcher(english):
    """Every form of a text, its {placeholders} standing for anything."""
    forms = TEXTS.get(english) or [english]
    return re.compile('|'.join('^' + '.+?'.join(re.escape(part) for part in
                                                re.split(r'\{\w+\}', form)) + '$'
                               for form in forms), re.S)


def log(*words):
    print('%6.1f' % (time.monotonic() - START), *words, flush=True)


def fail(why):
    log('FAIL:', why)
    sys.exit(1)


# The keyboard, as a person presses it: XTest on the display the window is on.
x11 = ctypes.cdll.LoadLibrary('libX11.so.6')
xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = x11.XOpenDisplay(None)


def press(keys):
    log('press', keys)
    codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(
        {'shift': 'Shift_L'}.get(name, name).encode())) for name in keys.split('+')]
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XFlush(display)
    pump(0.4)


def attributes(accessible):
    return dict(item.partition(':')[::2] for item in accessible.getAttributes())


def describe(accessible):
    try:
        return {'role': accessible.getRoleName(), 'name': accessible.name,
                'id': attributes(accessible).get('id', '')}
    except Exception:  # gone meanwhile
        return {'role': '', 'name': '', 'id': ''}


def text_of(accessible):
    try:
        return accessible.queryText().getText(0, -1)
    except NotImplementedError:
        return accessible.name


# What a screen reader hears of: the focus moving and the live region's new lines.
said = []  # (seconds, text)


def on_child_added(event):
    try:
        if attributes(event.source).get('container-live') and event.any_data is not None:
            text = text_of(event.any_data).strip()
            if text:
                said.append((time.monotonic(), text))
                log('announced:', text)
    except Exception:
        pass  # a line already replaced: the next one says where things are


focus_moves = []


def on_focus(event):
    if event.detail1:
        focus_moves.append(describe(event.source))


pyatspi.Registry.registerEventListener(on_child_added, 'object:children-changed:add')
pyatspi.Registry.registerEventListener(on_focus, 'object:state-changed:focused')
context = GLib.MainContext.default()


def pump(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.02)


def wait_for(what, check, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        result = check()
        if result:
            return result
        pump(0.2)
    fail('waited %d s in vain for %s' % (timeout, what))


def descendants(accessible, depth=0):
    for index in range(accessible.childCount if depth < 60 else 0):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            yield child
            yield from descendants(child, depth + 1)


def page():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == 'Installer':
            for accessible in descendants(app):
                if accessible.getRole() == pyatspi.ROLE_DOCUMENT_WEB:
                    return accessible
    return None


def showing(accessible):
    states = accessible.getState()
    return states.contains(pyatspi.STATE_SHOWING) or states.contains(pyatspi.STATE_VISIBLE)


def controls():
    """The controls a person can reach, in reading order, with their role and name."""
    found = []
    for accessible in descendants(page()):
        states = accessible.getState()
        if states.contains(pyatspi.STATE_FOCUSABLE) and showing(accessible) and (
                accessible.getRoleName() in CONTROL_ROLES):
            found.append(describe(accessible))
    return found


def focused():
    for accessible in descendants(page()):
        if accessible.getState().contains(pyatspi.STATE_FOCUSED):
            return describe(accessible)
    return None


def check_names(state):
    """Every control of the state is named in the chosen language."""
    translations = {form for forms in TEXTS.values() for form in forms}
    listed = controls()
    if not listed:
        fail('%s: no controls in the tree' % state)
    for control in listed:
        if control['name'] not in translations:
            fail('%s: %s has no name of the catalogue: %r' % (state, control['id'],
                                                             control['name']))
    log(state, 'controls:', [(c['role'], c['name']) for c in listed])
    return listed


def check_tab_order(state, start_from_title):
    """Tab visits every control once in reading order, then comes round to the first; the
    focus ends on the first."""
    listed = check_names(state)
    ids = [c['id'] for c in listed]
    expected = (ids if start_from_title else ids[1:]) + ids[:1]
    visited = []
    for _ in expected:
        press('Tab')
        now = focused()
        visited.append((now['id'] or '%(role)s %(name)r' % now) if now else None)
    if visited != expected:
        fail('%s: Tab went %s, the reading order is %s' % (state, visited, ids))
    return listed


def wait_for_title(state, title_id, title):
    def arrived():
        return any(m['id'] == title_id and m['name'] == title for m in focus_moves)
    wait_for('%s: the focus on its title %r' % (state, title), arrived, 240)
    if not re.fullmatch(r'heading', describe_focused_role()):
        fail('%s: the focus is on a %s, not its title' % (state, describe_focused_role()))
    log(state, ': focus on its title', repr(title))


def describe_focused_role():
    now = focused()
    return now['role'] if now else 'nothing'


def wait_for_said(what, test, timeout=240):
    return wait_for('the announcement of %s' % what,
                    lambda: next((text for _, text in said if test(text)), None), timeout)


def focus_to(control_id):
    for _ in range(8):
        now = focused()
        if now and now['id'] == control_id:
            return
        press('Tab')
    fail('Tab never reached %s' % control_id)


# Welcome: the page in the chosen language, the Install button focused at start.
document = wait_for('the page in the accessibility tree', page, 60)
wait_for('the welcome page', lambda: any(c['id'] == 'install' for c in controls()), 60)
if document.name != t('Tovi Installer'):
    fail('the document is named %r' % document.name)
if not any(attributes(a).get('container-live') == 'polite' for a in descendants(document)):
    fail('no polite live region')
if (focused() or {}).get('id') != 'install':
    fail('the welcome page starts on %s, not on Install' % focused())
check_tab_order('welcome', start_from_title=False)
if focused()['name'] != t('Install'):
    fail('Install is named %r' % focused()['name'])
press('Return')

# Progress: the title, then each phase announced.
wait_for('the progress title', lambda: any(m['id'] == 'phase' for m in focus_moves), 30)
log('progress: focus on its title', focus_moves[-1]['name'])
wait_for_said('the first phase', lambda text: text == t('Downloading protection updates'))

# The download fails: the problem's title, its announcement, its controls and details.
wait_for_title('problem', 'problem-title', t('Tovi could not be downloaded'))
wait_for_said('the error', lambda text: text.startswith(t('Tovi could not be downloaded')))
listed = check_tab_order('problem', start_from_title=True)
if listed[0]['id'] != 'details-toggle':
    fail('the problem offers no details first: %s' % listed)
focus_to('details-toggle')
press('Return')
wait_for('the details opened', lambda: any(
    attributes(a).get('id') == 'problem-detail' and text_of(a).startswith('Unable To Download')
    for a in descendants(page())), 10)
wait_for('the details said to be expanded', lambda: any(
    attributes(a).get('id') == 'details-toggle' and a.getState().contains(pyatspi.STATE_EXPANDED)
    for a in descendants(page())), 10)
focus_to('retry')
if focused()['name'] != t('Try again'):
    fail('Try again is named %r' % focused()['name'])
focus_moves.clear()
press('Return')

# The second attempt stalls: its banner announced and reachable, the confirmation trapping Tab.
wait_for('the progress title again', lambda: any(m['id'] == 'phase' for m in focus_moves), 30)
stalled = matcher('The server has not answered for {n} second. Still waiting\u2026')
wait_for_said('the stall', lambda text: bool(stalled.match(text)), 180)
check_tab_order('stalled download', start_from_title=True)
focus_to('cancel')
press('Return')
wait_for('the dialog\'s focus', lambda: (focused() or {}).get('id') == 'confirm-no', 10)
dialogs = [describe(a) for a in descendants(page())
           if a.getRoleName() in ('alert', 'dialog') and showing(a)]
if [d['name'] for d in dialogs] != [t('Stop the download?')]:
    fail('the confirmation is not a dialog named by its question: %s' % dialogs)
inside = [c['id'] for c in controls()]
if inside != ['confirm-no', 'confirm-yes']:
    fail('beside the dialog, a listener still reaches %s' % inside)
visited = []
for keys in ['Tab', 'Tab', 'Tab', 'shift+Tab', 'shift+Tab']:
    press(keys)
    visited.append((focused() or {}).get('id'))
if visited != ['confirm-yes', 'confirm-no', 'confirm-yes', 'confirm-no', 'confirm-yes']:
    fail('the dialog let the focus go: %s' % visited)
log('dialog: keeps the focus', visited)
press('Escape')
wait_for('the focus back on Cancel', lambda: (focused() or {}).get('id') == 'cancel', 10)

# Installed: the title, the announcement, the controls; Open, then Close, by keyboard.
wait_for_said('the installation', lambda text: text == t('Installing'), 300)
wait_for_title('done', 'done-title', t('Tovi is installed'))
wait_for_said('done', lambda text: text == t('Tovi is installed'))
check_tab_order('done', start_from_title=True)
focus_to('open')
press('Return')
wait_for_said('the opening', lambda text: text == t('Opening Tovi\u2026'), 30)
wait_for('the focus on Close', lambda: (focused() or {}).get('id') == 'finish', 10)

# Progress in steps a listener can bear: 10 s apart at least.
progress = matcher('{percent} \u2014 {phase}')
times = [when for when, text in said if progress.match(text)]
log('progress announcements:', [text for _, text in said if progress.match(text)])
if any(later - earlier < 9.5 for earlier, later in zip(times, times[1:])):
    fail('progress announced more often than every 10 s')
press('Return')
log('done: closed by keyboard')
