-- The localized strings shipped in the bundle; the page keeps its own texts, these are the
-- native side's.
CREATE TABLE Strings(key text, language text, value text, PRIMARY KEY(key, language));
INSERT INTO Strings VALUES('app_name', 'en', 'Tovi');
INSERT INTO Strings VALUES('installer_title', 'en', 'Tovi Installer');
INSERT INTO Strings VALUES('error_no_space', 'en', 'Not enough space on your drive');
INSERT INTO Strings VALUES('error_installed', 'en', 'Application already installed');
INSERT INTO Strings VALUES('error_download', 'en', 'Unable To Download - ');
