# The manual pages as the package installs them: the seven programs under their installed names,
# ombrix-backup and so on. Renamed are the page title, the NAME line, the command lines of the
# examples, and the name wherever a font request sets it (SYNOPSIS, messages, SEE ALSO); the
# words "backup", "restore" and "ports" of the text and the simulated handheld's roles
# (backup\-send, restore\-receive) stay as they are.
s/^\.TH (LIGHTLOAD|LIGHTSAVE|OPTIONLOAD|OPTIONSAVE|BACKUP|RESTORE|PORTS) /.TH OMBRIX-\1 /
s/^(lightload|lightsave|optionload|optionsave|backup|restore|ports)( |$)/ombrix\\-\1\2/
s/^(IRDEVICE=[^ ]* )(lightload|lightsave|optionload|optionsave|backup|restore|ports)( |$)/\1ombrix\\-\2\3/
/^\.(B|BR|RB|BI|IB|I|IR|RI) /s/([ "(])(lightload|lightsave|optionload|optionsave|backup|restore|ports)([^-\\a-z]|$)/\1ombrix\\-\2\3/g
