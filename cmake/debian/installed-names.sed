# The manual pages as the package installs them: the seven programs under their installed names,
# ombrix-backup and so on. Renamed are the page title, the NAME line, the command lines of the
# examples, and the name where a font request sets it as a name: an argument of its own
# (SYNOPSIS, "backup (1)" in SEE ALSO), the start of a quoted message or command ("backup: ...",
# "backup copy.bak"), and the ports program that a message points to ("run ports"). Prose keeps
# its words, in messages too ("the handheld ended the backup after N blocks", "makes a restore
# take"), and so do the simulated handheld's roles (backup\-send, restore\-receive).
s/^\.TH (LIGHTLOAD|LIGHTSAVE|OPTIONLOAD|OPTIONSAVE|BACKUP|RESTORE|PORTS) /.TH OMBRIX-\1 /
s/^(lightload|lightsave|optionload|optionsave|backup|restore|ports) \\- /ombrix\\-\1 \\- /
/^\.nf/,/^\.fi/s/^(lightload|lightsave|optionload|optionsave|backup|restore|ports)( |$)/ombrix\\-\1\2/
s/^(IRDEVICE=[^ ]* )(lightload|lightsave|optionload|optionsave|backup|restore|ports)( |$)/\1ombrix\\-\2\3/
/^\.(B|BR|RB|BI|IB|I|IR|RI) /{
s/ (lightload|lightsave|optionload|optionsave|backup|restore|ports)( [(][0-9][)]| [,.:;)]| ?$)/ ombrix\\-\1\2/g
s/"(lightload|lightsave|optionload|optionsave|backup|restore|ports)([: ])/"ombrix\\-\1\2/g
s/([ "])run ports([ "])/\1run ombrix\\-ports\2/g
}
